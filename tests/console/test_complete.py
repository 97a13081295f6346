"""Tab completion on a terminal: `qel` on a pseudo-terminal, keys typed,
the screen read.

    QEL=path/to/qel python3 -m unittest test_complete
"""

import os
import unittest

from test_console import ConsoleTest

LEFT = "\x1b[D"


class Completion(ConsoleTest):
    def row(self, s):
        return s.screen.line(s.screen.cursor()[0])

    def test_one_candidate_completes_in_place(self):
        s = self.session()
        s.wait_for(">>")
        # In the middle of a line: the text after the cursor stays, and the
        # cursor lands after the completed word.
        s.type("zq-beta: 7\rzq-be + 1" + LEFT * 4 + "\t")
        s.wait_for(">> zq-beta + 1")
        self.assertEqual(s.screen.cursor()[1], len(">> zq-beta"))
        s.type("\r")
        s.wait_for("== 8")
        # A complete word: Tab is an ordinary character.
        s.type("zq-beta\t\r")
        s.wait_for(lambda t: t.count("== 7") == 2)

    def test_several_candidates_are_listed_and_the_line_comes_back(self):
        for name in ("alpha.txt", "alpine.txt"):
            self.home.write(name, "")
        s = self.session()
        s.wait_for(">>")
        s.type("length? read %al\t")
        s.wait_for("alpha.txt alpine.txt")
        # The candidates after the prompt, then the line on a new prompt
        # with their common part completed.
        s.wait_for(lambda _: self.row(s) == ">> length? read %alp")
        self.assertEqual(s.screen.line(s.screen.cursor()[0] - 1),
                         ">> alpha.txt alpine.txt")
        s.type("h\t")
        s.wait_for(">> length? read %alpha.txt")
        s.type("\r")
        s.wait_for("== 0")

    def test_an_exit_inside_the_completion_code_is_no_completion(self):
        # The completion code is library code a user may rebind: a break,
        # throw or halt in it left the line editor mid-line and ended the
        # console (an error is no completion too). Tab is then an ordinary
        # character and the session goes on; quit still quits.
        for body in ("break", "throw 1", "halt", "1 / 0"):
            with self.subTest(body=body):
                s = self.session()
                s.wait_for(">>")
                s.type("qel-complete-ctx/complete-input: func [s c][%s]\r" % body)
                s.wait_for("== func")
                s.type("print\t42\r")
                s.wait_for(lambda t: t.splitlines()[-2:] == ["42", ">>"])
                s.type("q\r")
                self.assertEqual(s.wait_exit(), 0)
                self.assertEqual(s.modes_now(), s.modes_before)
        s = self.session()
        s.wait_for(">>")
        s.type("qel-complete-ctx/complete-input: func [s c][quit/return 5]\r")
        s.wait_for("== func")
        s.type("pri\t")
        self.assertEqual(s.wait_exit(), 5)
        self.assertEqual(s.modes_now(), s.modes_before)

    def test_a_line_asked_for_inside_the_completion_meets_the_end_of_input(self):
        # It took over the line being edited, and its end put the terminal
        # back in canonical mode under the outer line.
        s = self.session()
        s.wait_for(">>")
        s.type('qel-complete-ctx/complete-input: func [s c][got: ask "in? " [{print 7}]]\r')
        s.wait_for("== func")
        s.type("pri\t")
        s.wait_reading(lambda t: t.splitlines()[-1] == ">> print 7")
        s.type("\r")
        s.wait_for(lambda t: t.splitlines()[-2:] == ["7", ">>"])
        s.type("got\r")
        s.wait_for("== none")


if __name__ == "__main__":
    unittest.main()
