"""Requests as they leave the client, and scans over several connections."""

import errno
import json
import os
import shutil
import socket
import struct
import threading
import time
import traceback
import unittest
import warnings
from unittest import mock

from support import Case, FakeServer, int32_page, kelp, serve, stream_of, table_server
from cvnfile import END, STREAM_HEAD, page, record
from fake_server import answering, tls_context
from kelp import client, http
from replies import chunk, chunked, json_reply

OK = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"


class Addresses(unittest.TestCase):
    def test_urls_name_host_port_and_table(self):
        for url, want in (("kelp://h:99/a/b/c", ("h:99", ["a", "b", "c"])), ("kelp://h:8080", ("h:8080", [])),
                          ("http://h/v1/a/b", ("h:80", ["a", "b"])), ("https://h", ("h:443", [])),
                          ("h:5", ("h:5", [])), ("kelp://[::1]:7/v1", ("::1:7", ["v1"])),
                          ("http://h:1/v1/my%20db", ("h:1", ["my db"]))):
            address = kelp.connect(url).address
            self.assertEqual(want, (str(address), address.path), url)

    def test_urls_that_name_no_server_are_refused(self):
        for url in ("ftp://h:1", "kelp://", "kelp://h", "kelp://h:0", "kelp://h:port", "kelp://h:99999"):
            with self.assertRaisesRegex(kelp.KelpError, "write kelp://host:port", msg=url):
                kelp.connect(url)
        with self.assertRaisesRegex(kelp.KelpError, "does not begin with /v1"):
            kelp.connect("http://h/v2/a")
        for host in ("a..b", "x" * 64 + ".de", "\ud800"):
            with self.assertRaisesRegex(kelp.KelpError, "host name cannot be one|is no server", msg=host):
                kelp.connect("kelp://%s:1" % host)
        with self.assertRaisesRegex(kelp.KelpError, "cannot reach a b:1"):
            kelp.connect("kelp://a b:1", timeout=5).databases()
        self.assertEqual("xn--bcher-kva.example:1", str(kelp.connect("kelp://b\u00fccher.example:1").address))

    def test_no_message_and_no_repr_tells_a_password(self):
        for url in ("ftp://bob:s3cret@h:1", "kelp://bob:s3cret@h", "kelp://bob:s3cret@:1", "bob:s3cret@h:port",
                    "http://bob:s3cret@h:1/v2/a", "kelp://bob:s3/cret@h:1", "kelp://bob:s3 cret@h:99999",
                    "kelp://bob:s3@cret@h", "kelp://bob:s3cret@a..b:1", "http://bob:s3cret@[::1", "ftp:/bob:s3cret@h:1",
                    "kelp://bob:s3?c#ret@h:1"):
            with self.assertRaises(kelp.KelpError, msg=url) as caught:
                kelp.connect(url).table("a.b.c").count()
            told = "".join(traceback.format_exception(caught.exception))
            told += repr(caught.exception) + repr(caught.exception.__context__) + repr(caught.exception.args)
            for part in ("s3", "cret"):
                self.assertNotIn(part, told, url)
            self.assertIn("***@", str(caught.exception), url)
        connection = kelp.connect("http://bob:s3cret@127.0.0.1:1/v1/a/b/c", timeout=5)
        for shown in (repr(connection), repr(connection.address), str(connection.address), repr(connection.table())):
            self.assertNotIn("s3cret", shown)
        url = "http://bob:s3cret@127.0.0.1:1/v1/a/b/c"
        for work in (connection.databases, connection.table().files, connection.table().count,
                     lambda: connection.table(url), lambda: connection.table().upload(url + ".cvn"),
                     lambda: kelp.read_table(url), lambda: kelp.inspect(url), lambda: kelp.write_table(url, {"a": [1]}),
                     lambda: connection.table().scan(where=url)):
            with self.assertRaises(kelp.KelpError) as caught:
                work()
            self.assertNotIn("s3cret", "".join(traceback.format_exception(caught.exception)))

    def test_the_environment_names_the_default_server(self):
        old = os.environ.pop("KELPD_URL", None)
        try:
            with self.assertRaisesRegex(kelp.KelpError, "set KELPD_URL"):
                kelp.connect()
            os.environ["KELPD_URL"] = "kelp://somewhere:1234"
            self.assertEqual("somewhere:1234", str(kelp.connect().address))
        finally:
            os.environ.pop("KELPD_URL", None)
            if old is not None:
                os.environ["KELPD_URL"] = old

    def test_tables_are_named_by_dots_slashes_parts_or_the_url(self):
        connection = kelp.connect("kelp://h:1/a/b/c")
        for name in ("x.y.z", "x/y/z", ("x", "y", "z")):
            self.assertEqual(["x", "y", "z"], connection.table(name).path)
        self.assertEqual(["a", "b", "c"], connection.table().path)
        self.assertEqual(["a.b", "c", "d"], connection.table("a.b/c/d").path)
        for name in ("x.y", "x", "x.y.z.w", "x..z", ("x", ".y", "z"), ("x", "y/q", "z"), ("x", "y", "z\0")):
            with self.assertRaises(kelp.KelpError, msg=name):
                connection.table(name)


class Requests(Case):
    def serve(self, answer):
        self.server = serve(self, answer)
        return kelp.connect(self.server.url, timeout=10)

    def test_the_catalogue_is_listed_sorted_and_quoted(self):
        connection = self.serve(lambda method, target, body: json_reply(b'["b","a"]'))
        self.assertEqual(["a", "b"], connection.databases())
        connection.schemas("my db+#?%/".replace("/", ""))
        connection.entities("ü", "s")
        self.assertEqual(["/v1", "/v1/my%20db%2B%23%3F%25", "/v1/%C3%BC/s"], [r[1] for r in self.server.requests])

    def test_the_statistics_and_the_schema_are_read(self):
        server = table_server(self, [("id", "int64"), ("at", "timestamp_millis")], lambda body: b"")
        stat, = server.table.files()
        self.assertEqual(("p.cvn", -5, 1, 2, 1, 9, 9), tuple(stat))
        self.assertEqual([("id", "int64"), ("at", "timestamp_millis")],
                         [(f.name, f.type.name) for f in server.table.schema()])

    def test_a_table_without_files_says_so(self):
        server = table_server(self, [], lambda body: b"", files=b"[]\n")
        self.assertEqual([], server.table.files())
        with self.assertRaisesRegex(kelp.KelpError, "no data file yet"):
            server.table.scan()

    def test_a_catalogue_of_another_form_is_refused(self):
        file = {"name": "p.cvn", "chksum": 1, "ncol": 1, "nrow": 2, "nrowgroup": 1, "nbyte": 9, "zbyte": 9}
        for listed in ({}, [1], [{"name": "x"}], [dict(file, name=5)], [dict(file, nrow="2")], "x", 5):
            server = table_server(self, [], lambda body: b"", files=json.dumps(listed).encode())
            with self.assertRaisesRegex(kelp.KelpError, "is no kelpd", msg=listed):
                server.table.files()
        for columns in ('"x"', "[1]", "{}", '[{"cno": "0", "name": "a", "typ": "int32"}]',
                        '[{"cno": 0, "name": ["a"], "typ": "int32"}]', '[{"cno": 0, "name": "a", "typ": {}}]'):
            answer = ('{"column": %s}' % columns).encode()
            connection = self.serve(lambda method, target, body: json_reply(
                answer if target.endswith(".cvn") else json.dumps([file]).encode()))
            with self.assertRaisesRegex(kelp.KelpError, "is no kelpd", msg=columns):
                connection.table("d.s.e").schema()

    def test_a_missing_table_says_so(self):
        connection = self.serve(lambda *_: json_reply(b"404 Not Found", b"404 Not Found"))
        with self.assertRaisesRegex(kelp.KelpError, r"no table a\.b\.c \(404 Not Found\)"):
            connection.table("a.b.c").files()

    def test_an_upload_sends_the_file_its_length_and_its_progress(self):
        path = self.write({"a": list(range(200000))}, "a int64 -n", "new.cvn")
        with open(path, "rb") as file:
            data = file.read()
        connection = self.serve(lambda *_: OK)
        seen = []
        connection.table("d.s.e").upload(path, progress=lambda sent, whole: seen.append((sent, whole)))
        connection.table("d.s.e").upload(data, "other.cvn")
        self.assertEqual([("PUT", "/v1/d/s/e/new.cvn", data), ("PUT", "/v1/d/s/e/other.cvn", data)],
                         self.server.requests)
        self.assertEqual((len(data), len(data)), seen[-1])
        self.assertEqual(sorted(seen), seen)

    def test_a_damaged_file_is_refused_before_anything_is_sent(self):
        connection = self.serve(lambda *_: OK)
        path = self.write({"a": [1]})
        with open(path, "r+b") as file:
            file.truncate(100)
        with self.assertRaisesRegex(kelp.KelpError, "no colvane file"):
            connection.table("d.s.e").upload(path)
        with self.assertRaisesRegex(kelp.KelpError, "cannot read"):
            connection.table("d.s.e").upload(self.path("none.cvn"))
        with self.assertRaisesRegex(kelp.KelpError, "needs a name"):
            connection.table("d.s.e").upload(b"x")
        with self.assertRaisesRegex(kelp.KelpError, "in progress"):
            connection.table("d.s.e").upload(b"x", "a.tmp")
        self.assertEqual([], self.server.requests)

    def test_an_upload_that_the_server_refuses_is_reported(self):
        connection = self.serve(lambda *_: json_reply(b"400 Bad Request", b"400 Bad Request"))
        with self.assertRaisesRegex(kelp.KelpError, "the server refused the upload of x.sql: 400 Bad Request; "
                                                   "the file may be damaged"):
            connection.table("d.s.e").upload(b"select", "x.sql")

    def test_a_chunked_reply_without_a_body_is_success_as_well(self):
        # A proxy in front of the server may put its empty replies into chunks.
        connection = self.serve(lambda *_: STREAM_HEAD + b"0\r\n\r\n")
        connection.table("d.s.e").upload(b"x", "x.sql")
        connection.table("d.s.e").remove("x.sql")
        self.assertEqual(["PUT", "DELETE"], [r[0] for r in self.server.requests])

    def test_a_network_that_fails_while_sending_is_no_unreadable_file(self):
        connection = self.serve(lambda *_: OK)
        path = self.write({"a": [1]})

        class Dead(socket.socket):
            def send(self, data):
                raise OSError(errno.EHOSTUNREACH, "No route to host")

        original = http._open
        http._open = lambda address, clock: Dead(socket.AF_INET)
        try:
            with self.assertRaisesRegex(kelp.KelpError, "^the connection to 127.0.0.1:.* broke: No route to host$"):
                connection.table("d.s.e").upload(path)
            with self.assertRaisesRegex(kelp.KelpError, "^the connection to 127.0.0.1:.* broke: No route to host$"):
                connection.databases()
        finally:
            http._open = original

    def test_a_server_that_takes_no_more_of_an_upload_is_named(self):
        over = threading.Event()
        server = FakeServer(lambda conn: over.wait(60), rcvbuf=65536)
        self.addCleanup(server.close)
        self.addCleanup(over.set)
        table = kelp.connect(server.url, timeout=0.3).table("d.s.e")
        with self.assertRaisesRegex(kelp.KelpError, "^127.0.0.1:%d did not take the request in time$" % server.port):
            table.upload(bytes(32 << 20), "x.sql")

    def test_an_error_of_the_caller_s_own_progress_comes_through(self):
        connection = self.serve(lambda *_: OK)

        def progress(sent, whole):
            raise PermissionError(13, "mine")
        with self.assertRaises(PermissionError):
            connection.table("d.s.e").upload(self.write({"a": [1]}), progress=progress)

    def test_arguments_of_another_kind_are_refused(self):
        table = self.serve(lambda *_: OK).table("d.s.e")
        for call in (lambda: table.sample("5"), lambda: table.sample(None), lambda: table.upload(5),
                     lambda: table.upload(b"x", 5), lambda: table.upload("a\0b"), lambda: kelp.connect(5),
                     lambda: table.scan(columns=5)):
            with self.assertRaises(kelp.KelpError):
                call()

    def test_a_fifo_is_not_uploaded(self):
        os.mkfifo(self.path("f.sql"))
        with self.assertRaisesRegex(kelp.KelpError, "it is no regular file"):
            self.serve(lambda *_: OK).table("d.s.e").upload(self.path("f.sql"))

    def test_removals_name_a_file_or_the_table(self):
        connection = self.serve(lambda *_: OK)
        connection.table("d.s.e").remove("p.cvn")
        connection.table("d.s.e").remove()
        self.assertEqual([("DELETE", "/v1/d/s/e/p.cvn", b""), ("DELETE", "/v1/d/s/e", b"")], self.server.requests)

    def test_passwords_go_to_the_proxy(self):
        seen = []

        def note(conn):
            seen.append(conn.recv(65536))
            conn.sendall(json_reply("[]"))
        server = FakeServer(note)
        self.addCleanup(server.close)
        kelp.connect(server.url.replace("kelp://", "http://joe:pa%3Ass@")).databases()
        self.assertIn(b"\r\nAuthorization: Basic am9lOnBhOnNz\r\n", seen[0])


class Tls(Case):
    def test_https_is_spoken_to_a_proxy_whose_certificate_is_trusted(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl makes the certificate and is not installed")
        server = FakeServer(answering(lambda *_: json_reply('["a"]')), tls=tls_context(self.dir))
        self.addCleanup(server.close)
        url = f"https://localhost:{server.port}"
        old = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = self.path("cert.pem")
        try:
            self.assertEqual(["a"], kelp.connect(url, timeout=10).databases())
            os.environ["SSL_CERT_FILE"] = self.write({"a": [1]})
            with self.assertRaisesRegex(kelp.KelpError, "cannot reach localhost:[0-9]+: .*CERTIFICATE|certificate"):
                kelp.connect(url, timeout=10).databases()
        finally:
            del os.environ["SSL_CERT_FILE"]
            if old is not None:
                os.environ["SSL_CERT_FILE"] = old


class Queries(Case):
    FIELDS = [("a", "int16"), ("s", "cstr"), ("f", "double")]

    def bodies(self, **arguments):
        server = table_server(self, self.FIELDS, lambda body: STREAM_HEAD + chunked(END))
        server.table.scan(**arguments).read()
        return sorted(body.decode() for method, _, body in server.requests if method == "POST")

    def test_columns_conditions_and_fragments_are_sent_as_json(self):
        self.assertEqual(['{"column": ["a", "s", "f"]}'], self.bodies())
        self.assertEqual(['{"column": ["s", "a"], "condition": [["a", ">", "10"]]}'],
                         self.bodies(columns=["s"], where="a > 10"))
        self.assertEqual(['{"column": ["a"], "fragment": [0, 3]}', '{"column": ["a"], "fragment": [1, 3]}',
                          '{"column": ["a"], "fragment": [2, 3]}'], self.bodies(columns="a", jobs=3))
        self.assertEqual(['{"column": ["a"], "condition": [["a", "in", []]]}'],
                         self.bodies(columns="a", where="a > 99999"))
        self.assertEqual(['{"column": ["a", "f"]}'], self.bodies(columns="a", where="f > 1"))
        self.assertEqual(['{"column": ["a", "f"], "condition": [["f", ">", "1.0"]]}'],
                         self.bodies(columns="a", where="f > 1", prune="all"))
        for body in self.bodies(columns=["s"], where="a > 10 and s in (x, y) and s is not null", jobs=2):
            json.loads(body)

    def test_conditions_that_do_not_fit_the_server_s_limit_stay_here(self):
        long = "x" * 20000
        body, = self.bodies(columns="s", where=[("s", ">", long), ("s", "<", long), ("s", "!=", "y")])
        self.assertLessEqual(len(body), client.MAX_BODY)
        self.assertEqual([["s", ">", long], ["s", "!=", "y"]], json.loads(body)["condition"])

    def test_bad_arguments_are_refused_before_a_query_is_sent(self):
        server = table_server(self, self.FIELDS, lambda body: b"")
        for arguments in ({"jobs": 0}, {"jobs": 257}, {"jobs": 1.5}, {"prune": "yes"}, {"columns": ["z"]},
                          {"columns": ["a", "a"]}, {"where": "z = 1"}, {"where": "a = x"}):
            with self.assertRaises(kelp.KelpError, msg=arguments):
                server.table.scan(**arguments)
        for jobs in (1, 256):
            server.table.scan(jobs=jobs)
        self.assertNotIn("POST", [r[0] for r in server.requests])

    def test_names_with_quotes_cannot_be_asked_for(self):
        server = table_server(self, [("a\\\\b", "int32")], lambda body: b"")
        with self.assertRaisesRegex(kelp.KelpError, "quote or a backslash"):
            server.table.scan()

    def test_rows_are_filtered_exactly_on_columns_that_are_dropped_again(self):
        data = self.bytes_of({"a": [1, 20, None, 30], "s": ["x", None, "y", "z"], "f": [0.5, 1.5, 2.5, 3.5]},
                             "a int16, s cstr, f double")
        server = table_server(self, self.FIELDS, lambda body: STREAM_HEAD + chunked(
            stream_of(data, json.loads(body)["column"]), (17,)))
        table = server.table.scan(columns=["s"], where="a >= 20 and f < 3").read()
        self.assertEqual([(None,)], list(table.rows()))
        self.assertEqual(["s"], list(table.columns))
        self.assertEqual(2, server.table.count("a >= 20"))
        self.assertEqual(0, len(server.table.scan(where="s = nothing").read()))

    def test_an_empty_result_still_has_its_columns(self):
        server = table_server(self, self.FIELDS, lambda body: STREAM_HEAD + chunked(END))
        table = server.table.scan().read()
        self.assertEqual([("a", "int16"), ("s", "cstr"), ("f", "double")],
                         [(c.name, c.type.name) for c in table.columns.values()])
        self.assertEqual("int16", str(table["a"].values.dtype))

    def test_counts_meta_and_samples(self):
        counts = record(page(bytes(16384), -1, 0, 1048576, 0, 0, hash=0)) + record(
            page(bytes(1), -1, 0, 7, 0, 0, hash=0)) + END
        numbers = [page(struct.pack("<q", n) + b"\0", i, 4, 1, 0, 8, hash=0) for i, n in enumerate((2500, 3))]

        def post(body):
            if body == b"{}":
                return STREAM_HEAD + chunked(counts, (8, 100))
            if b"meta" in body:
                return STREAM_HEAD + chunked(record(*numbers) + END)
            return STREAM_HEAD + chunked(record(int32_page([4, 5])) + END)
        server = table_server(self, [("c", "int32")], post)
        self.assertEqual(1048583, server.table.count())
        self.assertEqual([1048576, 7], [len(batch) for batch in server.table.scan(columns=[])])
        self.assertEqual((2500, 3), tuple(server.table.meta()))
        self.assertEqual([4, 5], server.table.sample(2)["c"].to_list())
        self.assertEqual(b'{"command": ["sample", "2"]}', server.requests[-1][2])
        with self.assertRaisesRegex(kelp.KelpError, "from 1 to"):
            server.table.sample(0)

    def counting(self, rows, listed):
        """A server that streams counts of `rows` without end; `listed` are the files of its catalogue."""
        one = chunk(record(page(bytes((rows - 1) // 64 + 1), -1, 0, rows, 0, 0, hash=0))) * 64

        def post(body):
            yield STREAM_HEAD
            while True:
                yield one
        item = '{"name": "%s", "chksum": -1, "ncol": 1, "nrow": %d, "nrowgroup": 1, "nbyte": 9, "zbyte": 9}'
        return table_server(self, [("c", "int32")], post, "[%s]" % ", ".join(item % file for file in listed))

    def test_a_count_without_end_is_taken_from_the_catalogue(self):
        server = self.counting(1048576, [("a.cvn", 2**62), ("b.cvn.mismatch", 2**63 - 1), ("c.cvn", 5)])
        self.assertEqual(2**62 + 5, server.table.count())
        self.assertEqual([("POST", b"{}"), ("GET", b"")], [(r[0], r[2]) for r in server.requests])
        with server.table.scan(columns=[]) as scan:
            sizes = [len(batch) for batch in scan]
        self.assertEqual((257, 2**62 + 5), (len(sizes), sum(sizes)))
        server = self.counting(1, [("a.cvn", 5000)])
        with mock.patch.object(client, "COUNT_RECORDS", 5000):
            self.assertEqual(5000, server.table.count())
        self.assertEqual(2, len(server.requests))

    def test_a_stream_of_counts_that_exceeds_the_catalogue_is_an_error(self):
        for listed in ([], [("a.cvn", 5)], [("a.cvn", (1 << 28) - 1)]):
            server = self.counting(1048576, listed)
            with self.assertRaisesRegex(kelp.KelpError, "counts more rows than the catalogue has, %d, and goes on"
                                        % sum(nrow for _, nrow in listed)):
                server.table.count()

    def test_a_sum_beyond_64_bits_names_the_file(self):
        server = self.counting(1048576, [("a.cvn", 2**63 - 1), ("b.cvn", 0), ("c.cvn", 1)])
        with self.assertRaisesRegex(kelp.KelpError, "impossible totals: with what the file c.cvn claims they exceed"):
            server.table.count()

    def test_numbers_of_the_catalogue_that_cannot_be_are_refused(self):
        for bad in (-1, 2**63):
            server = self.counting(1, [("a.cvn", bad)])
            with self.assertRaisesRegex(kelp.KelpError, "is no kelpd"):
                server.table.files()

    def test_a_sample_of_more_rows_than_asked_for_is_refused(self):
        def post(body):
            yield STREAM_HEAD
            while True:
                yield chunk(record(int32_page([4, 5])))
        server = table_server(self, [("c", "int32")], post)
        with self.assertRaisesRegex(kelp.KelpError, "the sample failed: the server sends more than the 5 rows"):
            server.table.sample(5)

    def test_a_row_group_above_the_connection_s_limit_is_refused(self):
        data = record(int32_page([4, 5]))
        server = table_server(self, [("c", "int32")], lambda body: STREAM_HEAD + chunked(data + END))
        for limit, fits in ((len(data) - 8, True), (len(data) - 9, False)):
            table = kelp.connect(server.url, timeout=10, max_record=limit).table("d.s.e")
            for work in (lambda: table.scan().read(), lambda: table.scan(jobs=2).read(), lambda: table.sample(2)):
                if fits:
                    self.assertIn(len(work()), (2, 4))
                    continue
                with self.assertRaisesRegex(kelp.KelpError, "above the limit of %d" % limit):
                    work()

    def test_a_sample_that_ends_after_its_head_has_failed(self):
        server = table_server(self, [("c", "int32")], lambda body: STREAM_HEAD)
        with self.assertRaisesRegex(kelp.KelpError, "the sample failed: .*is cvnsamp installed"):
            server.table.sample(5)


class Jobs(Case):
    def fragments(self, groups, delay=lambda job: 0):
        """A server that hands out row group r to fragment r mod n."""
        def post(body):
            request = json.loads(body)
            job, jobs = request.get("fragment", [0, 1])
            time.sleep(delay(job))
            mine = [record(int32_page(g)) for r, g in enumerate(groups) if r % jobs == job]
            return STREAM_HEAD + chunked(b"".join(mine) + END, (100,))
        return table_server(self, [("c", "int32")], post).table

    def test_any_number_of_jobs_gives_the_same_rows_in_the_same_order(self):
        groups = [[100 * r + i for i in range(5)] for r in range(13)]
        want = [v for g in groups for v in g]
        for jobs in (1, 2, 3, 13, 20):
            self.assertEqual(want, self.fragments(groups).scan(jobs=jobs).read()["c"].to_list(), jobs)

    def test_the_order_does_not_depend_on_which_job_is_fast(self):
        groups = [[r] for r in range(9)]
        for slow in range(3):
            table = self.fragments(groups, lambda job: 0.2 * (job == slow)).scan(jobs=3).read()
            self.assertEqual(list(range(9)), table["c"].to_list())

    def test_a_scan_becomes_arrays_and_a_frame(self):
        reply = STREAM_HEAD + chunk(record(int32_page([5, 6]))) + chunked(END)
        table = table_server(self, [("c", "int32")], lambda body: reply).table
        self.assertEqual([5, 6], table.scan(jobs=1).to_numpy()["c"].tolist())
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # what it warns of while it is loaded is its own affair
                import pandas  # noqa: F401
        except ImportError:
            self.skipTest("pandas is not installed")
        self.assertEqual([5, 6], table.scan(jobs=1).to_pandas()["c"].tolist())

    def test_a_failing_job_fails_the_scan(self):
        def post(body):
            job = json.loads(body)["fragment"][0]
            good = chunk(record(int32_page([job])))
            return STREAM_HEAD + good + (b"400 Bad Request" if job == 2 else chunked(END))
        table = table_server(self, [("c", "int32")], post).table
        with self.assertRaisesRegex(kelp.KelpError, "in the middle of the reply"):
            table.scan(jobs=4).read()

    def test_no_thread_is_left_when_an_iteration_is_abandoned(self):
        groups = [list(range(1000))] * 200
        scan = self.fragments(groups).scan(jobs=4)
        for batch in scan:
            break
        del batch
        iterator = iter(scan)
        next(iterator)
        iterator.close()
        self.assertEqual([], [t.name for t in threading.enumerate() if "work" in t.name])

    def test_closing_a_scan_ends_a_read_that_waits(self):
        hold = threading.Event()

        def post(body):
            yield STREAM_HEAD + chunk(record(int32_page([1])))
            hold.wait(10)
            yield b""
        for jobs in (1, 2):
            scan = table_server(self, [("c", "int32")], post).table.scan(jobs=jobs)
            self.addCleanup(hold.set)  # before the server is closed
            batches = iter(scan)
            next(batches)
            timer = threading.Timer(0.2, scan.close)
            timer.start()
            with self.assertRaisesRegex(kelp.KelpError, "scan was closed"):
                for _ in batches:
                    pass
            timer.join()
            with self.assertRaisesRegex(kelp.KelpError, "scan was closed"):
                scan.read()

    def test_closing_a_scan_ends_the_wait_for_the_head_of_a_reply(self):
        for jobs, columns in ((1, None), (2, None), (1, [])):
            asked, hold = threading.Event(), threading.Event()

            def post(body):
                asked.set()
                hold.wait(10)
                return b""
            server = table_server(self, [("c", "int32")], post)
            self.addCleanup(hold.set)  # before the server is closed
            scan = server.table.scan(columns, jobs=jobs)
            ended = []

            def work():
                try:
                    scan.read()
                except kelp.KelpError as error:
                    ended.append(str(error))
            thread = threading.Thread(target=work)
            thread.start()
            self.assertTrue(asked.wait(10))
            scan.close()
            thread.join(8)
            self.assertEqual(["the scan was closed"], ended)
            self.assertFalse(hold.is_set())

    def test_counts_are_handed_on_one_by_one_and_can_be_cancelled(self):
        hold = threading.Event()
        count = record(page(bytes(1), -1, 0, 7, 0, 0, hash=0))

        def post(body):
            yield STREAM_HEAD + chunk(count) + chunk(count)
            hold.wait(10)
            yield b""
        server = table_server(self, [("c", "int32")], post)
        self.addCleanup(hold.set)  # before the server is closed
        scan = server.table.scan(columns=[])
        batches = iter(scan)
        self.assertEqual([7, 7], [len(next(batches)), len(next(batches))])
        timer = threading.Timer(0.2, scan.close)
        timer.start()
        with self.assertRaisesRegex(kelp.KelpError, "scan was closed"):
            next(batches)
        timer.join()

    def test_statistics_count_groups_rows_and_bytes(self):
        scan = self.fragments([[1, 2, 3], [4, 5, 6]]).scan(where="c >= 3", jobs=2)
        self.assertEqual([3, 4, 5, 6], scan.read()["c"].to_list())
        self.assertEqual({"rowgroups": 2, "rows": 4, "bytes": 2 * (8 + 40 + 13)}, scan.stats)


if __name__ == "__main__":
    unittest.main()
