#!/usr/bin/env python3
"""Bad input and bad servers: one line that says what is wrong and what to do, the right status, nothing left behind."""
import shutil
import socket
import unittest

import cvnfile
from cvnfile import STREAM_END, STREAM_HEAD, Column
from fake_server import FakeServer, answering, drain, receive_head, table_of, tls_context
from remote_support import CommandTest, DaemonTest
from replies import chunk, json_reply

# Every command that asks a server, with {} for a table's URL.
COMMANDS = [
    ["ls", "{}"], ["put", "t.cvn", "{}"], ["rm", "--yes", "{}"], ["meta", "{}"], ["count", "{}"],
    ["count", "{}", "--where", "id = 1"], ["query", "{}", "-o", "o.csv"], ["query", "{}", "--where", "id = 1"],
    ["get", "{}", "o.cvn"], ["sample", "{}", "3", "-o", "o.csv"],
]


class Input(DaemonTest):
    def setUp(self):
        super().setUp()
        self.create("id int64, day date, name cstr, x dec64, ok bool", "id,day,name,x,ok\n1,2024-01-31,a,1.5,true\n")
        self.put("t.cvn")
        self.write("o.csv", "old")
        self.kept = self.files()

    def tearDown(self):
        self.assertEqual(self.kept, self.files())
        self.assertEqual(b"old", self.load("o.csv"))

    def each(self, *args, status):
        """The same mistake in every command that takes it."""
        lines = {self.fails(*command, *args, status=status) for command in (
            ("query", "db/sc/t"), ("query", "db/sc/t", "-o", "o.csv"), ("get", "db/sc/t", "o.cvn"))}
        if "--columns" not in args:
            lines.add(self.fails("count", "db/sc/t", *args, status=status))
        self.assertEqual(1, len(lines), lines)
        return lines.pop()

    def test_an_unknown_column_is_named_with_those_that_exist(self):
        for args in (("--columns", "id,nope"), ("--where", "nope = 1"), ("--where", "id = 1 and nope is null")):
            err = self.each(*args, status=1)
            self.assertRegex(err, "there is no column '?nope'?; the table has id, day, name, x, ok\n$")
        self.assertIn("named twice", self.each("--columns", "id,id", status=1))

    def test_a_value_of_the_wrong_type_is_named_with_its_column(self):
        for where, what in (("id = abc", "column id (int64): 'abc' is not a whole number"),
                            ("id > 9223372036854775808", "column id (int64): '9223372036854775808'"),
                            ("day < tomorrow", "column day (date): 'tomorrow'"),
                            ("x in (1, one)", "column x (dec64): 'one'"),
                            ("ok = maybe", "column ok (bool): 'maybe'")):
            self.assertIn(what, self.each("--where", where, status=1))

    def test_a_malformed_condition_is_wrong_usage(self):
        for where in ("id", "id =", "= 1", "id ~ 1", "id = 1 or id = 2", "id in (1", "name = 'a", "id is nothing", ""):
            err = self.each("--where", where, status=2)
            self.assertIn("; write COLUMN OP VALUE with = != > >= < <=", err)

    def test_wrong_options_are_wrong_usage(self):
        for args in (("query", "db/sc/t", "--format", "xml"), ("query", "db/sc/t", "--jobs", "0"),
                     ("query", "db/sc/t", "--jobs", "65"), ("query", "db/sc/t", "--limit", "-1"),
                     ("count", "db/sc/t", "--nope"), ("rm", "--yes"), ("sample", "db/sc/t", "1", "2"),
                     ("get", "db/sc/t"), ("query", "db/sc/t", "extra")):
            self.cvn(*args, status=2)

    def test_urls_that_make_no_sense_are_wrong_usage(self):
        for url, what in (("kelp://127.0.0.1/db/sc/t", "it has no port"), ("ftp://h:1/a/b/c", "its scheme"),
                          ("kelp://h:1/a//c", "one of its names is empty"), ("kelp://h:99999/a/b/c", "its port"),
                          ("http://h:1/a/b/c", "does not begin with /v1"), ("kelp://h:1/a/b/c/d/e", "names more than"),
                          ("kelp://h:1/a/.b/c", "begins with a dot"), ("kelp://:1/a/b/c", "it has no host")):
            for command in (("query", url), ("put", "t.cvn", url), ("rm", "--yes", url)):
                err = self.fails(*command, status=2)
                self.assertIn(what, err)
                self.assertIn("write kelp://host:port/database/schema/entity", err)
        for place in ("db", "db/sc", "db/sc/t/t.cvn"):
            self.assertIn("is not a table", self.fails("query", place, status=2))

    def test_a_table_that_does_not_exist_is_told_with_where_to_look(self):
        url = self.base.replace("kelp", "http", 1)
        for args in (["query", "db/sc/u"], ["query", "db/sc/u", "--where", "id = 1"], ["count", "db/sc/u"],
                     ["meta", "db/sc/u"], ["get", "db/sc/u", "o.cvn"], ["sample", "db/sc/u", "1"], ["ls", "db/sc/u"]):
            self.assertEqual(f"cvn: db/sc/u: 127.0.0.1:{self.daemon.port} answered: 404 Not Found; "
                             f"'cvn ls {url}/v1/db/sc' lists what is there\n", self.fails(*args))

    def test_a_table_without_files_has_no_columns_but_can_be_counted(self):
        self.cvn("rm", "--yes", "db/sc/t/t.cvn")
        self.assertIn("has no data files, hence no columns; upload a file first", self.fails("query", "db/sc/t"))
        self.assertEqual("0\n", self.out("count", "db/sc/t"))
        self.assertEqual("0\n", self.out("count", "db/sc/t", "--where", "id > 1"))
        self.assertIn("0 files, 0 row groups", self.cvn("count", "db/sc/t", "--where", "id > 1", "--stats").err)

    def test_the_output_file_must_be_writable(self):
        self.assertIn("No such file or directory", self.fails("query", "db/sc/t", "-o", "no/dir/o.csv"))
        self.assertIn("is a directory", self.fails("query", "db/sc/t", "-o", "."))
        self.assertIn("No such file or directory", self.fails("get", "db/sc/t", "no/dir/o.cvn"))
        self.assertIn("No space left", self.fails("query", "db/sc/t", "-o", "/dev/full"))

    def test_files_that_do_not_fit_together_end_a_query(self):
        other = cvnfile.build([Column(b"id", cvnfile.INT16), Column(b"z", cvnfile.CSTR)], [[[1], [b"a"]]])
        self.daemon.store("db/sc/t/z.cvn", other.data)
        for command in (("query", "db/sc/t", "--columns", "day,id", "-o", "o.csv"), ("get", "db/sc/t", "o.cvn")):
            err = self.fails(*command)
            self.assertRegex(err, r"^cvn: db/sc/t: .*column '(day|z|id)'.*\b[tz]\.cvn\b.*; .*\n$")

    def test_a_file_that_is_damaged_on_the_server_is_not_taken_for_good(self):
        whole = cvnfile.read(self.load("t.cvn"))
        self.daemon.store("db/sc/t/t.cvn", whole.patched(8, b"\xff"))
        for command in (("query", "db/sc/t", "-o", "o.csv"), ("get", "db/sc/t", "o.cvn"),
                        ("count", "db/sc/t", "--where", "id = 1")):
            self.assertIn("column id", self.fails(*command))

    def test_a_sampler_that_fails_on_the_server_is_told(self):
        whole = cvnfile.read(self.load("t.cvn"))
        self.daemon.store("db/sc/t/t.cvn", whole.patched(8, b"\xff"))  # which the sampler refuses
        err = self.fails("sample", "db/sc/t", "3", "-o", "o.csv")
        self.assertIn("sampler failed", err)
        self.assertIn("log", err)

    def test_a_file_that_makes_the_sampler_fail_is_named(self):
        mixed = cvnfile.build([Column(b"z", cvnfile.INT16)], [[[1]]])
        self.daemon.store("db/sc/t/z.cvn", mixed.data)
        err = self.fails("sample", "db/sc/t", "3", "-o", "o.csv")
        self.assertIn("sampler failed", err)
        self.assertRegex(err, r"(z\.cvn has no column 'id' \(int64\), but t\.cvn has|"
                         r"t\.cvn has no column 'z' \(int16\), but z\.cvn has)")


class Secure(CommandTest):
    """https, with a certificate that only --cacert or KELPD_CACERT vouches for."""

    def setUp(self):
        super().setUp()
        if not shutil.which("openssl"):
            self.skipTest("openssl is not there")
        server = FakeServer(answering(lambda *_: json_reply('["db"]')), tls=tls_context(self.dir))
        self.addCleanup(server.close)
        self.base = f"https://localhost:{server.port}"

    def test_only_a_certificate_that_is_vouched_for_is_trusted(self):
        self.assertIn("--cacert", self.fails("ls"))
        self.assertEqual("db\n", self.out("ls", "--cacert", "cert.pem"))
        env = {**self.environment(), "KELPD_CACERT": "cert.pem"}
        self.assertEqual("db\n", self.out("ls", env=env))
        self.assertIn("none.pem", self.fails("ls", "--cacert", "none.pem", env=env))
        self.assertEqual("db\n", self.out("ls", "--cacert", "cert.pem", env={**env, "KELPD_CACERT": "none.pem"}))


class Servers(CommandTest):
    def setUp(self):
        super().setUp()
        self.whole = self.build("t.cvn", [Column(b"id", cvnfile.INT64)], [[[1, 2, 3]], [[4, 5, 6]]])
        self.write("o.csv", "old")

    def each(self, url, commands=COMMANDS, status=1):
        lines = []
        for command in commands:
            lines.append(self.fails(*(arg.replace("{}", url) for arg in command), status=status))
            self.assertEqual(["o.csv", "t.cvn"], self.files())
            self.assertEqual(b"old", self.load("o.csv"))
        return lines

    def serve(self, serve):
        server = FakeServer(serve)
        self.addCleanup(server.close)
        return f"kelp://127.0.0.1:{server.port}/db/sc/t"

    def test_a_host_that_does_not_exist(self):
        for line in self.each("kelp://nowhere.invalid:7070/db/sc/t"):
            self.assertIn("cannot find the host of nowhere.invalid:7070; check the host name", line)

    def test_no_message_tells_the_password(self):
        for url, place in (("http://bob:s3cret@127.0.0.1:1", "my db"), ("http://bob:s3cret@127.0.0.1:1", "a/b/c"),
                           ("http://bob:s3cret@127.0.0.1:1", "a/b/c/d/e"), ("kelp://bob:s3cret@127.0.0.1", "a/b/c"),
                           ("http://bob:s3cret@127.0.0.1:1/v1/a", "b"), ("bob:s3cret@127.0.0.1:1", "a/b/c"),
                           ("", "bob:s3cret@127.0.0.1:1/a/b/c"), ("", "ftp://bob:s3cret@127.0.0.1:1/a/b/c")):
            env = {**self.environment(), "KELPD_URL": url}
            for command in (["ls", place], ["query", place], ["rm", "--yes", place], ["put", "t.cvn", place],
                            ["get", place, "o.cvn"], ["sample", place, "1"], ["count", place, "--where", "id = 1"]):
                done = self.cvn(*command, status=None, env=env)
                self.assertIn(done.returncode, (1, 2))
                self.assertEqual(1, done.err.count("\n"))
                self.assertNotIn("s3cret", done.err + done.out)

    def test_a_port_where_nobody_listens(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))  # bound, so that nobody else takes it, but not listening
            port = s.getsockname()[1]
            for line in self.each(f"kelp://127.0.0.1:{port}/db/sc/t"):
                self.assertIn(f"cannot connect to 127.0.0.1:{port}: Connection refused; check that kelpd runs", line)

    def test_a_server_that_speaks_something_else(self):
        def serve(conn):
            conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
            drain(conn)

        for line in self.each(self.serve(serve)):
            self.assertIn("does not speak HTTP/1.1; check host and port", line)

    def test_a_server_that_hangs_up(self):
        for line in self.each(self.serve(receive_head)):
            self.assertRegex(line, r"closed the connection (without a reply|in the middle .*); .*")

    def test_a_web_server(self):
        body = b"<html>It works!</html>"

        def serve(conn, status=b"200 OK"):
            receive_head(conn)
            conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            drain(conn)

        for line in self.each(self.serve(serve)):
            self.assertIn("; check host and port", line)
        for line in self.each(self.serve(lambda conn: serve(conn, b"404 Not Found"))):
            self.assertRegex(line, "answered: 404; is it a kelpd\\? check host and port\n$")
        for line in self.each(self.serve(lambda conn: serve(conn, b"401 Unauthorized"))):
            self.assertIn("answered: 401; give a user name and password in the URL", line)
        for line in self.each(self.serve(lambda conn: serve(conn, b"302 Found"))):
            self.assertIn("302", line)

    def stream(self, *parts):
        def post(conn):
            conn.sendall(STREAM_HEAD + b"".join(parts))
            drain(conn)

        return self.each(self.serve(table_of(self.whole, post)), [
            ["query", "{}", "-o", "o.csv", "--jobs", "1"], ["get", "{}", "o.cvn", "--jobs", "2"],
            ["count", "{}", "--where", "id > 0"], ["sample", "{}", "3", "-o", "o.csv"]])

    def record(self, group):
        return b"".join(chunk(part) for part in self.whole.record(group, b"id"))

    def test_streams_that_are_not_whole_are_no_result(self):
        first = self.record(0)
        for line in self.stream(first):
            self.assertIn("db/sc/t: ", line)
            self.assertRegex(line, "; ")
        self.stream()
        self.stream(first[:-5])
        self.stream(first, self.record(1)[:20])
        self.stream(first, b"0\r\n\r\n")

    def test_an_error_in_the_middle_of_a_stream_is_told_in_the_servers_words(self):
        for line in self.stream(self.record(0), b"500 Internal Server Error"):
            self.assertIn("500 Internal Server Error", line)

    def test_a_page_with_a_wrong_hash_is_no_result(self):
        page = self.whole.groups[0][0]
        bad = page._replace(body=b"\xff" + page.body[1:]).bytes()
        head = self.whole.record(0, b"id")[0]
        for line in self.stream(chunk(head), chunk(bad), STREAM_END):
            self.assertRegex(line, "hash|damaged")

    def test_names_from_the_server_cannot_write_to_the_terminal(self):
        self.whole = self.build("t.cvn", [Column(b"a\n\x1b[31mb", cvnfile.INT64)], [[[1]]])
        url = self.serve(table_of(self.whole, drain))
        for args in (("--where", "nope = 1"), ("--columns", "nope")):
            err = self.fails("query", url, *args)
            self.assertIn("there is no column", err)
            self.assertNotIn("\x1b", err)
        self.assertNotIn("\x1b", self.out("ls", url + "/p.cvn"))

    def test_rows_printed_before_a_failure_come_with_its_status(self):
        def post(conn):
            conn.sendall(STREAM_HEAD + self.record(0))
            drain(conn)

        done = self.cvn("query", self.serve(table_of(self.whole, post)), "--jobs", "1", status=1)
        self.assertLess(set(done.out.split()), {"id", "1", "2", "3", "4"})
        self.assertEqual(1, done.err.count("\n"))


if __name__ == "__main__":
    unittest.main()
