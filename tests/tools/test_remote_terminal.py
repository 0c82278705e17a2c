#!/usr/bin/env python3
"""What a terminal gets to see of text from servers and files, beside what a pipe gets; and passwords, which nobody gets
to see."""
import os
import pty
import re
import select
import subprocess
import time
import unittest

import cvnfile
from cvnfile import STREAM_END, STREAM_HEAD, Column
from fake_server import FakeServer, receive_request, send
from kelpd_proc import WAIT
from remote_support import CommandTest
from replies import chunk, error, json_reply
from support import CVN

# A control of ASCII, one of C1, a byte that is one on a terminal of 8 bits, the order to turn the direction, DEL, and
# what is no UTF-8; and how they are shown.
EVIL = b"a\x1b[31m b\xc2\x9b2J c\x9b1m d\xe2\x80\xae e\x7f f\xff \xe2\x81\xa6 Z\xc3\xbcrich"
SHOWN = "a\\x1b[31m b\\u009b2J c\\x9b1m d\\u202e e\\x7f f\\xff \\u2066 Zürich"
# In JSON there are no bytes that are no UTF-8: a library that reads it would stumble.
JSON_SHOWN = "a\\u001b[31m b\\u009b2J c�1m d\\u202e e\\x7f f� \\u2066 Zürich"
# Messages of the client library are printable wherever they go.
SAID_SHOWN = "a [31m b 2J c?1m d  e  f?   Zürich"
NAME = EVIL.replace(b"\x1b", b"").replace(b"\x7f", b"")  # of a column: a request cannot say the others
NAME_SHOWN = SHOWN.replace("\\x1b", "").replace("\\x7f", "")
UNFIT = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


class Terminal(CommandTest):
    def setUp(self):
        super().setUp()
        self.whole = self.build("t.cvn", [Column(NAME, cvnfile.CSTR), Column(b"n", cvnfile.INT32)],
                                [[[EVIL, b"plain"], [1, 2]]])

    def seen(self, *args, answer=b"", status=0):
        """Runs the tool with a terminal for everything; returns the text that the terminal gets."""
        master, slave = pty.openpty()
        child = subprocess.Popen([CVN, *args], stdin=slave, stdout=slave, stderr=slave, cwd=self.dir,
                                 env=self.environment())
        os.close(slave)
        data, end = b"", time.monotonic() + WAIT
        try:
            if answer:
                os.write(master, answer)
            while time.monotonic() < end:
                if not select.select([master], [], [], 1)[0]:
                    continue
                try:
                    part = os.read(master, 65536)
                except OSError:  # the terminal's other side is closed
                    break
                data += part
            self.assertEqual(status, child.wait(WAIT), data)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            os.close(master)
        self.assertNotIn(b"Sanitizer", data)
        text = data.decode().replace("\r\n", "\n")  # all of it is UTF-8
        self.assertIsNone(UNFIT.search(text), (args, data))
        return text

    def shows(self, *args, shown=SHOWN, times=1, **kw):
        text = self.seen(*args, **kw)
        self.assertEqual(times, text.count(shown), (args, text))
        return text

    def serve(self, post=None, name=EVIL):
        """A server whose names are all EVIL; `post` answers the queries."""
        def answer(method, target, _):
            depth = target.count("/")
            if method == "POST":
                return post
            if method == "DELETE":
                return json_reply("")
            if depth < 4:
                return json_reply(b'["' + name + b'","plain"]')
            if depth == 4:
                return json_reply(b'[{"name": "' + name + b'.cvn", "chksum": 1, "ncol": 2, "nrow": 2, "nrowgroup": 1, '
                                  b'"nbyte": 9, "zbyte": 9}]')
            columns = [b'{"cno": %d, "typ": "%s", "name": "%s"}' % (i, cvnfile.NAMES[c.typ].encode(), c.name)
                       for i, c in enumerate(self.whole.columns)]
            return json_reply(b'{"column":[' + b",".join(columns) + b'], "chksum": 1}')

        server = FakeServer(lambda conn: send(conn, answer(*receive_request(conn))))
        self.addCleanup(server.close)
        return server.url

    def rows(self):
        return STREAM_HEAD + b"".join(chunk(part) for part in self.whole.record(0, NAME, b"n")) + STREAM_END

    def test_ls_escapes_names_on_a_terminal_in_every_format(self):
        url = self.serve()
        for place, ending in (("", ""), ("/a", ""), ("/a/b", ""), ("/a/b/c", ".cvn")):
            for form in ("table", "csv"):
                self.shows("ls", url + place, "--format", form, shown=SHOWN + ending)
            self.shows("ls", url + place, "--format", "jsonl", shown=JSON_SHOWN + ending)
            self.shows("ls", url + place, shown=SHOWN + ending)
        self.shows("ls", url + "/a/b/c/d", shown=NAME_SHOWN)

    def test_the_columns_of_a_table_stay_in_line_on_a_terminal(self):
        head, rule, row = self.seen("ls", self.serve() + "/a/b/c").splitlines()
        self.assertEqual(len(SHOWN + ".cvn"), len(rule.split("  ")[0]))
        self.assertEqual(len(rule), len(row))
        lines = self.seen("info", "t.cvn").splitlines()
        self.assertEqual(1, len({line.index("  -  ") for line in lines[2:4]}), lines)

    def test_rows_are_escaped_on_a_terminal_in_every_format(self):
        url = self.serve(self.rows()) + "/a/b/c"
        for args in (("cat", "t.cvn"), ("query", url, "--jobs", "1"), ("sample", url, "2")):
            text = self.shows(*args, "--format", "csv")
            self.assertEqual("plain,2", text.splitlines()[2])
            self.shows(*args, "--format", "jsonl", shown=JSON_SHOWN)
            self.assertIn("a\\x1b[31m b\\u009b2J", self.seen(*args, "--format", "table"))

    def test_lines_and_tabs_of_a_value_stay_on_a_terminal_and_a_return_does_not(self):
        self.build("l.cvn", [Column(b"c", cvnfile.CSTR)], [[[b"one\ntwo\tthree\rfour"]]])
        self.assertIn('"one\ntwo', self.seen("cat", "l.cvn"))
        self.assertIn("three\\x0dfour", self.seen("cat", "l.cvn"))

    def test_pipes_and_files_get_every_byte_as_it_is(self):
        url = self.serve(self.rows())
        self.assertEqual(EVIL.replace(b"\x1b", b"\\x1b").replace(b"\x7f", b"\\x7f") + b"\nplain\n",
                         self.cvn("ls", url).stdout)
        self.assertEqual(b"name\n" + EVIL + b"\nplain\n", self.cvn("ls", url, "--format", "csv").stdout)
        want = NAME + b",n\n" + EVIL + b",1\nplain,2\n"
        self.assertEqual(want, self.cvn("cat", "t.cvn").stdout)
        self.assertEqual(want, self.cvn("query", url + "/a/b/c", "--jobs", "1").stdout)
        self.seen("query", url + "/a/b/c", "--jobs", "1", "-o", "o.csv")
        self.assertEqual(want, self.load("o.csv"))
        self.assertIn(b"\xc2\x9b2J c\x9b1m d\xe2\x80\xae", self.cvn("cat", "t.cvn", "--format", "table").stdout)

    def test_info_and_verify_escape_on_a_terminal(self):
        for args, times in ((), 1), (("--rowgroups",), 2):
            text = self.shows("info", "t.cvn", *args, shown=NAME_SHOWN + "  ", times=times)
            self.assertEqual(times, text.count(SHOWN[:30]), text)  # its least value
        self.assertIn("b\\u009b2J", self.seen("info", "t.cvn", "--json"))
        self.write("bad.cvn", self.whole.patched(8, b"\xff"))
        self.assertIn("b\\u009b2J", self.seen("verify", "bad.cvn", status=1))
        self.assertIn("b\\u009b2J", self.seen("cat", "bad.cvn", status=1))

    def test_names_of_files_and_arguments_are_escaped_on_a_terminal(self):
        name = os.fsencode(self.dir) + b"/" + EVIL + b".cvn"
        with open(name, "wb") as file:
            file.write(self.whole.data)
        self.shows("info", name, shown=SHOWN + ".cvn")
        self.shows("verify", name)
        self.shows("cat", name + b"x", status=1)
        self.shows("cat", name, "--columns", "nope", shown=SHOWN + ".cvn", status=1)
        self.shows("put", name, self.serve() + "/a/b/c/new.cvn", "--force")
        self.shows("ls", b"--" + EVIL, status=2)
        self.shows("cat", "t.cvn", "--limit", EVIL, shown="b\\u009b2J c\\x9b1m", status=2)
        self.shows("cat", "t.cvn", "--where", EVIL, shown="b\\u009b2J c\\x9b1m", status=2)

    def test_a_schema_that_was_chosen_is_escaped_on_a_terminal(self):
        self.write("in.csv", EVIL + b",n\n1,2\n")
        self.shows("create", "new.cvn", "in.csv")
        self.assertIn(EVIL.replace(b"\x1b", b"\\x1b").replace(b"\x7f", b"\\x7f"),
                      self.run_cvn("create", "new.cvn", "in.csv").stderr)

    def test_the_words_of_a_server_are_escaped_on_a_terminal(self):
        url = self.serve(error(b"500 " + EVIL)) + "/a/b/c"
        self.shows("query", url, shown="500 " + SAID_SHOWN, status=1)
        self.shows("count", url, shown="500 " + SAID_SHOWN, status=1)
        self.shows("meta", url, shown="500 " + SAID_SHOWN, status=1)
        broken = self.serve(STREAM_HEAD + EVIL) + "/a/b/c"
        for args in (("query", broken), ("get", broken, "new.cvn"), ("sample", broken, "2"), ("count", broken)):
            self.shows(*args, shown=SAID_SHOWN, status=1)
        self.shows("query", url, "--columns", "nope", shown="a[31m b 2J c?1m", status=1)

    def test_the_question_before_a_removal_is_escaped_on_a_terminal(self):
        url = self.serve()
        place = url + "/" + "".join("%%%02x" % byte for byte in EVIL)
        text = self.shows("rm", place, answer=b"y\n", times=2)
        self.assertIn("remove the database 'a\\x1b", text)
        self.assertIn("removed the database 'a\\x1b", text)

    def test_no_message_of_a_local_command_tells_a_password(self):
        self.write("in.csv", "a\n1\n")
        url = "http://bob:s3cret@127.0.0.1:1/v1/a/b/c"
        for args in (["cat", url], ["info", url], ["verify", url], ["split", url, "out"],
                     ["create", url, "in.csv"], ["create", "new.cvn", url], ["ls", url, url], ["sample", "10", url],
                     ["ls", "--" + url], ["ls", "--format", url], ["ls", "--timeout", url], ["cat", "t.cvn", url],
                     ["put", url], ["put", url, "kelp://127.0.0.1:1/a/b/c"], ["get", "kelp://127.0.0.1:1/a/b/c", url],
                     ["query", "kelp://127.0.0.1:1/a/b/c", "-o", url], ["cat", "t.cvn", "--where", url],
                     ["cat", "t.cvn", "--columns", url], ["cat", "t.cvn", "--limit", url], [url],
                     ["ls", url, "--cacert", url], ["query", url, "-o", url],
                     ["create", "new.cvn", "in.csv", "--schema", url],
                     ["create", "new.cvn", "in.csv", "--delimiter", url]):
            done = self.cvn(*args, status=None)
            self.assertIn(done.returncode, (1, 2), args)
            self.assertTrue(done.err.startswith("cvn: "), (args, done.err))
            self.assertNotIn("s3cret", done.err + done.out, args)
            self.assertNotIn("s3cret", self.seen(*args, status=done.returncode), args)


if __name__ == "__main__":
    unittest.main()
