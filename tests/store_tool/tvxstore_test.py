"""tvxstore against real stores: a backup taken while four clients post
through tvxhost, verify on sound and damaged stores, export against the board
page, copy between SQLite files and PostgreSQL, restore's refusals, and the
command line's errors.

CTest sets TVXSTORE, TVXHOST, CORKWALL_TVX, CORKWARDEN_TVX and
CORKWALL_SOURCE_DIR; STORE_TOOL_PART picks "sqlite" or "postgres" (the cases
that start a PostgreSQL server of their own).
"""

import csv
import hashlib
import http.client
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import hostkit  # noqa: E402
from hostkit import OPEN_BOARD  # noqa: E402

TOOL_TIMEOUT = 120
OPEN_DB = "TULVAN_open.tvx"


def tvxstore(*args, env=None):
    tool = hostkit.required_env("TVXSTORE")
    result = subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=TOOL_TIMEOUT, env=env)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def ok(*args):
    code, out, err = tvxstore(*args)
    if code != 0:
        raise AssertionError(f"tvxstore {' '.join(args)} exited {code}:\n{err}\n"
                             f"{out.decode(errors='replace')}")
    return out


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def post_from(port, address, subject, name, body):
    """One post from a loopback address of its own; True when the board
    acknowledged it (the redirect back to the page)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=hostkit.REQUEST_TIMEOUT,
                                      source_address=(address, 0))
    try:
        form = hostkit.form_body([("name", name), ("email", ""), ("subject", subject),
                                  ("body", body), ("postitem", "x")])
        conn.request("POST", OPEN_BOARD, body=form,
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        response.read()
        return response.status == 302
    finally:
        conn.close()


def page_posts(host):
    """(oid, stored HTML) of every post on the open board, in page order."""
    posts = []
    for page in host.board_pages(OPEN_BOARD):
        for html, cell in re.findall(rb'<td width="100%">(.*?)</td><td>(.*?)</td>', page, re.S):
            match = re.search(rb'name="deleteitemid" value="(-?\d+)"', cell)
            if match is None:
                raise AssertionError(f"a post without its delete button: {cell[:200]!r}")
            posts.append((int(match.group(1)) & 0xFFFFFFFF, html))
    return posts


def host_args():
    """No flood limit for the posting clients, where tvxhost has one."""
    help_text = subprocess.run([hostkit.required_env("TVXHOST"), "--help"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=30).stdout
    return ["--post-rate", "0"] if b"--post-rate" in help_text else []


class LiveBoard:
    """A site with a tvxhost, posted to by four clients until stopped."""

    def __init__(self, site=None):
        self.site = site or hostkit.Site()
        self.host = hostkit.Host(self.site, *host_args()).start()
        self.lock = threading.Lock()
        self.acked = []  # (subject, name, body) in the order acknowledged
        self.failures = []
        self.stop = threading.Event()

    def _client(self, number):
        address = f"127.0.0.{2 + number}"
        count = 0
        while not self.stop.is_set() and count < 400:
            subject = f"c{number}-{count}"
            name = f"poster {number} \u5c71\u7530"  # 山田
            body = f"line one of {subject}\r\n<b>&amp;</b> \"quoted\"\r\n\u672c\u6587"
            try:
                if post_from(self.host.port, address, subject, name, body):
                    with self.lock:
                        self.acked.append((subject, name, body))
            except OSError as e:
                with self.lock:
                    self.failures.append(repr(e))
            count += 1

    def post_while(self, action, warm_up=20):
        """Runs `action()` while the clients post; returns (acknowledged before
        it began, its result)."""
        threads = [threading.Thread(target=self._client, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + 60
            while len(self.acked) < warm_up and time.monotonic() < deadline:
                time.sleep(0.02)
            with self.lock:
                before = list(self.acked)
            result = action()
            # Some posts after it too, so that it ran with writers on both sides.
            seen = len(self.acked)
            deadline = time.monotonic() + 30
            while len(self.acked) < seen + 8 and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            self.stop.set()
            for t in threads:
                t.join(timeout=60)
        return before, result

    def close(self):
        self.stop.set()
        if self.host.alive():
            self.host.stop()
        self.site.remove()


def exported(out):
    return [json.loads(line) for line in out.decode("utf-8").splitlines()]


def fill(path, posts, *args):
    """A new store at `path` of one board with `posts` generated posts."""
    tool = hostkit.required_env("BOARDFILL")
    subprocess.run([tool, *args, path, str(posts)], check=True, stdout=subprocess.DEVNULL,
                   timeout=TOOL_TIMEOUT)
    return path


def peak_rss_kib(*args):
    """The peak resident size of one tvxstore run, its output thrown away.
    Under AddressSanitizer freed blocks are held back only briefly, so that
    the figure is what the program keeps."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "quarantine_size_mb=1"]))
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen([hostkit.required_env("TVXSTORE"), *args], stdout=null,
                                   stderr=subprocess.PIPE, env=env)
        err = process.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        process.stderr.close()
    if process.returncode != 0:
        raise AssertionError(f"tvxstore {' '.join(args)} failed:\n{err}")
    return usage.ru_maxrss


def board_order(posts):
    """The board's order: newest first, equal times by identifier, highest
    first."""
    return sorted(posts, key=lambda p: (p["time"], p["oid"]), reverse=True)


class StoreToolSqliteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="corkwall-tvxstore-")
        cls.board = LiveBoard()
        cls.backup = os.path.join(cls.scratch, "backup.db")
        cls.before, cls.backup_run = cls.board.post_while(
            lambda: tvxstore("--store", cls.board.site.store, "backup", cls.backup))
        cls.page = page_posts(cls.board.host)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def test_backup_under_load_verifies_and_holds_every_acknowledged_post(self):
        code, out, err = self.backup_run
        self.assertEqual(code, 0, err)
        self.assertFalse(self.board.failures, self.board.failures[:3])
        self.assertGreaterEqual(len(self.before), 20)
        self.assertGreater(len(self.board.acked), len(self.before))
        verify = ok("--store", self.backup, "verify").decode()
        self.assertIn("no problems", verify)
        subjects = {post["subject"] for post in exported(ok("--store", self.backup, "export"))}
        missing = [s for s, _, _ in self.before if s not in subjects]
        self.assertEqual(missing, [], "acknowledged before the backup, missing from it")
        # Nothing that was never posted, and no post twice.
        everything = {s for s, _, _ in self.board.acked}
        posts = exported(ok("--store", self.backup, "export"))
        self.assertEqual(len(posts), len({p["subject"] for p in posts}))
        self.assertTrue({p["subject"] for p in posts} <= everything)
        # The live store, written throughout, is sound too.
        self.assertIn("no problems", ok("--store", self.board.site.store, "verify").decode())

    def test_export_matches_the_board_page_and_the_posted_fields(self):
        posts = exported(ok("--store", self.board.site.store, "export", "--database", OPEN_DB))
        self.assertEqual([(p["oid"], p["html"]) for p in posts],
                         [(oid, html.decode("cp932")) for oid, html in self.page])
        typed = {s: (n, b) for s, n, b in self.board.acked}
        self.assertEqual(len(posts), len(typed))
        for post in posts:
            name, body = typed[post["subject"]]
            self.assertEqual(post["database"], OPEN_DB)
            self.assertEqual(post["name"], name)
            self.assertIsNone(post["email"])
            self.assertEqual(post["body"], body.replace("\r\n", "\n"))
            # The stamp in the HTML is read moments before the stored time.
            stamp = re.search(r"(\d+)\u5e74(\d+)\u6708(\d+)\u65e5 (\d+)\u6642(\d+)\u5206",
                              post["html"])
            self.assertIsNotNone(stamp, post["html"])
            shown = time.mktime(tuple(int(x) for x in stamp.groups()) + (0, 0, 0, -1))
            stored = time.mktime(time.strptime(post["time"], "%Y-%m-%dT%H:%M:%S"))
            self.assertTrue(0 <= stored - shown < 120, (post["time"], stamp.group(0)))
        # Newest first: the times never rise down the list.
        times = [p["time"] for p in posts]
        self.assertEqual(times, sorted(times, reverse=True))
        # The backup's posts are among them, in the same order.
        backed = exported(ok("--store", self.backup, "export", "--database", OPEN_DB))
        kept = {p["oid"] for p in backed}
        self.assertEqual(backed, [p for p in posts if p["oid"] in kept])

    def test_csv_export_parses_to_the_same_posts(self):
        json_posts = exported(ok("--store", self.backup, "export"))
        rows = list(csv.DictReader(io.StringIO(
            ok("--store", self.backup, "export", "--format", "csv").decode("utf-8"),
            newline="")))
        self.assertEqual(len(rows), len(json_posts))
        for row, post in zip(rows, json_posts):
            self.assertEqual(row["oid"], str(post["oid"]))
            for field in ("database", "time", "name", "subject", "body", "html"):
                self.assertEqual(row[field], post[field], field)
            self.assertEqual(row["email"], "")

    def test_copy_keeps_identifiers_counter_and_every_byte_of_the_export(self):
        copy = self.path("copy.db")
        ok("copy", self.backup, copy)
        for args in (["export"], ["export", "--format", "csv"], ["list"]):
            a = ok("--store", self.backup, *args)
            b = ok("--store", copy, *args)
            if args == ["list"]:  # the last line names the store
                a, b = a.splitlines()[:-1], b.splitlines()[:-1]
            self.assertEqual(a, b, args)
        self.assertIn("no problems", ok("--store", copy, "verify").decode())

        def counter(path):
            with sqlite3.connect(path) as conn:
                return conn.execute("SELECT value FROM meta WHERE key = 'next_oid'").fetchone()[0]
        self.assertEqual(counter(copy), counter(self.backup))

    def test_reading_commands_leave_the_source_as_it_was(self):
        before = sha1(self.backup)
        for args in (["list"], ["verify"], ["export"], ["backup", self.path("again.db")],
                     ["export", "--format", "csv"]):
            ok("--store", self.backup, *args)
        ok("copy", self.backup, self.path("from-backup.db"))
        self.assertEqual(sha1(self.backup), before)
        self.assertEqual(ok("--store", self.path("again.db"), "export"),
                         ok("--store", self.backup, "export"))

    def test_restore_refuses_a_store_that_is_not_empty(self):
        target = self.path("restore-target.db")
        ok("copy", self.backup, target)
        ok("--store", self.path("other.db"), "restore", self.backup)  # into a new store: fine
        # A store with one post of its own.
        shutil.copy(self.backup, target)
        with sqlite3.connect(target) as conn:
            conn.execute("DELETE FROM records WHERE oid = (SELECT max(oid) FROM records)")
        before = sha1(target)
        for args in (["--store", target, "restore", self.backup], ["copy", self.backup, target]):
            code, out, err = tvxstore(*args)
            self.assertEqual(code, 1, err)
            self.assertIn("not empty", err)
            self.assertIn("--force", err)
            self.assertEqual(sha1(target), before, args)
        ok("--store", target, "restore", "--force", self.backup)
        self.assertEqual(ok("--store", target, "export"), ok("--store", self.backup, "export"))
        self.assertIn("no problems", ok("--store", target, "verify").decode())

    def test_verify_reports_damage(self):
        # (what is done to a copy, what verify must say)
        damages = [
            ("UPDATE records SET props = substr(props, 1, 5)"
             " WHERE oid = (SELECT min(oid) FROM records)", "not a well-formed record"),
            ("UPDATE databases SET records = records + 1", "its row says"),
            ("UPDATE meta SET value = 2 WHERE key = 'next_oid'", "identifier counter"),
            ("UPDATE records SET k0 = x'00' WHERE oid = (SELECT max(oid) FROM records)",
             "does not match its properties"),
            ("UPDATE records SET db = 999999 WHERE oid = (SELECT max(oid) FROM records)",
             "which is not there"),
            # A post whose HTML lost its NUL: the board's layout, not the store's.
            ("UPDATE records SET props = substr(props, 1, length(props) - 1)"
             " || x'41' WHERE oid = (SELECT min(oid) FROM records)", "does not end in a NUL"),
            ("UPDATE databases SET sorts = x'4000000000000000'", "not the board's one order"),
            # A post with its board's identifier.
            ("UPDATE records SET oid = (SELECT min(oid) FROM databases)"
             " WHERE oid = (SELECT max(oid) FROM records)", "is used twice"),
            # Two posts of one identifier, in a records table without its key.
            ("CREATE TABLE copy(oid INTEGER, db INTEGER NOT NULL, k0 BLOB, k1 BLOB, k2 BLOB,"
             " k3 BLOB, props BLOB NOT NULL);"
             "INSERT INTO copy SELECT * FROM records;"
             "INSERT INTO copy SELECT * FROM records WHERE oid = (SELECT max(oid) FROM records);"
             "DROP TABLE records; ALTER TABLE copy RENAME TO records", "is used twice"),
        ]
        for sql, expected in damages:
            with self.subTest(sql=sql):
                damaged = self.path("damaged.db")
                shutil.copy(self.backup, damaged)
                with sqlite3.connect(damaged) as conn:
                    conn.executescript(sql)
                code, out, err = tvxstore("--store", damaged, "verify")
                self.assertEqual(code, 1, out.decode() + err)
                self.assertIn(expected, out.decode())
                os.unlink(damaged)
        # A board damaged throughout: the first problems, then their number.
        damaged = fill(self.path("damaged-throughout.db"), 300)
        with sqlite3.connect(damaged) as conn:
            conn.execute("UPDATE records"
                         " SET props = CAST(substr(props, 1, length(props) - 1) || x'41' AS BLOB)")
        code, out, err = tvxstore("--store", damaged, "verify")
        self.assertEqual(code, 1, err)
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 202, lines[-3:])
        nul = r"post 0X[0-9A-F]+ of TULVAN_fill\.tvx: its HTML does not end in a NUL$"
        self.assertTrue(all(re.search(nul, line) for line in lines[:200]), lines[:2])
        self.assertEqual(lines[200], "problem: ... and 100 more problems")
        # The export leaves such posts out, and says which.
        code, out, err = tvxstore("--store", damaged, "export")
        self.assertEqual(code, 1, err)
        self.assertEqual(out, b"")
        skipped = err.splitlines()
        self.assertEqual(len(skipped), 300, skipped[-3:])
        self.assertTrue(all(re.match("tvxstore: skipped " + nul, line) for line in skipped),
                        skipped[:2])
        # A file that is no store at all.
        junk = self.path("junk.db")
        with open(junk, "wb") as f:
            f.write(b"not a database" * 100)
        code, out, err = tvxstore("--store", junk, "verify")
        self.assertEqual(code, 1)
        self.assertIn("not a store file", err)

    def other_databases(self):
        """A copy of the backup with a database that is no board's."""
        path = self.path("with-settings.db")
        if not os.path.exists(path):
            shutil.copy(self.backup, path)
            with sqlite3.connect(path) as conn:
                conn.execute("INSERT INTO databases(oid, name, type, flags, sorts, modified)"
                             " VALUES (900000, ?, 7, 0, x'', 0)",
                             ("settings".encode("utf-16-le"),))
                conn.execute("UPDATE meta SET value = 900001 WHERE key = 'next_oid'")
        return path

    def test_other_databases_are_listed_and_checked_but_not_exported(self):
        path = self.other_databases()
        listed = ok("--store", path, "list").decode()
        self.assertRegex(listed, r"0XDBBA0 +0 +0  settings +-")
        self.assertIn("no problems", ok("--store", path, "verify").decode())
        self.assertEqual(ok("--store", path, "export"), ok("--store", self.backup, "export"))

    def test_export_gives_a_board_written_out_of_time_order_in_the_boards_order(self):
        store = fill(self.path("shuffled.db"), 3000, "--shuffle", "--seed", "7")
        posts = exported(ok("--store", store, "export"))
        self.assertEqual(len(posts), 3000)
        self.assertEqual(len({p["oid"] for p in posts}), 3000)
        self.assertNotEqual([p["oid"] for p in posts], sorted(p["oid"] for p in posts))
        self.assertLess(len({p["time"] for p in posts}), 3000, "no equal times to order by oid")
        self.assertEqual(posts, board_order(posts))
        # The generated posts are the board's own layout: every field read back.
        self.assertTrue(all(p["name"] and p["subject"] and p["body"] for p in posts))
        self.assertEqual(sum(p["email"] is not None for p in posts), 600)
        self.assertEqual(ok("--store", store, "export", "--database", "TULVAN_fill.tvx"),
                         ok("--store", store, "export"))
        self.assertIn("no problems", ok("--store", store, "verify").decode())

    def test_export_and_verify_keep_the_same_memory_for_four_times_the_posts(self):
        small = fill(self.path("small.db"), 20000, "--shuffle")
        large = fill(self.path("large.db"), 80000, "--shuffle")
        # 60,000 more posts of about 400 bytes each: held, they would take
        # well over 20 MiB more.
        for args in (["export"], ["export", "--format", "csv"], ["verify"]):
            with self.subTest(args=args):
                before = peak_rss_kib("--store", small, *args)
                after = peak_rss_kib("--store", large, *args)
                self.assertLess(after - before, 8 * 1024, (before, after))

    def test_bad_arguments_give_clear_errors(self):
        existing = self.backup
        cases = [
            # (arguments, exit status, what the message must say)
            ([], 2, "no command given"),
            (["frob"], 2, "unknown command 'frob'"),
            (["--store", existing, "list", "--verbose"], 2, "unknown option '--verbose'"),
            (["--store"], 2, "--store needs"),
            (["--store", "", "list"], 2, "--store needs"),
            (["backup"], 2, "too few arguments for backup"),
            (["--store", existing, "list", "extra"], 2, "too many arguments for list"),
            (["copy", existing], 2, "too few arguments for copy"),
            (["--store", existing, "export", "--format", "xml"], 2, "unknown export format 'xml'"),
            (["--store", existing, "export", "--format"], 2, "--format needs"),
            (["--store", existing, "verify", "--database", OPEN_DB], 2, "belong to export"),
            (["--store", existing, "list", "--force"], 2, "--force belongs to restore and copy"),
            (["--store", existing, "copy", existing, self.path("x.db")], 2, "no --store"),
            (["--store", self.path("missing.db"), "list"], 1, "no such file"),
            (["--store", existing, "backup", existing], 1, "exists"),
            (["--store", existing, "export", "--database", "TULVAN_none"], 1,
             "no database TULVAN_none"),
            (["copy", existing, existing], 1, "the same store"),
            (["--store", self.path("missing.db"), "restore", self.path("also-missing.db")], 1,
             "no such file"),
            (["--store", self.other_databases(), "export", "--database", "settings"], 1,
             "not a board database: settings"),
            # Nothing listens on port 1; the password stays out of the message.
            (["--store", "postgresql://owner:s3cret@127.0.0.1:1/corkwall", "list"], 1,
             "postgresql://owner:***@127.0.0.1:1/corkwall"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                code, out, err = tvxstore(*args)
                self.assertEqual(code, status, err)
                self.assertIn(message, err)
                self.assertNotIn("s3cret", err)
                if status == 2:
                    self.assertIn("--help", err)
        self.assertFalse(os.path.exists(self.path("missing.db")), "a missing source was made")
        code, out, err = tvxstore("--help")
        self.assertEqual(code, 0)
        for command in (b"list", b"verify", b"backup DEST", b"restore SRC", b"export",
                        b"copy SRC DEST"):
            self.assertIn(command, out)
        # The default store is the host's: $CEPLATFORM_STORE.
        env = dict(os.environ, CEPLATFORM_STORE=existing)
        code, out, err = tvxstore("list", env=env)
        self.assertEqual(code, 0, err)
        self.assertIn(OPEN_DB.encode(), out)


class StoreToolPostgresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pgkit
        cls.scratch = tempfile.mkdtemp(prefix="corkwall-tvxstore-pg-")
        cls.server = pgkit.PgServer().start()
        cls.board = LiveBoard()
        cls.backup = os.path.join(cls.scratch, "backup.db")
        _, run = cls.board.post_while(
            lambda: tvxstore("--store", cls.board.site.store, "backup", cls.backup))
        if run[0] != 0:
            raise AssertionError(run[2])

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_copy_to_postgres_and_back_exports_the_same_bytes(self):
        self.server.sql("CREATE DATABASE moved")
        uri = self.server.uri("moved")
        ok("copy", self.backup, uri)
        want = ok("--store", self.backup, "export")
        self.assertEqual(ok("--store", uri, "export"), want)
        self.assertEqual(ok("--store", uri, "export", "--format", "csv"),
                         ok("--store", self.backup, "export", "--format", "csv"))
        self.assertIn("no problems", ok("--store", uri, "verify").decode())
        # The counter goes on where the file's stopped.
        with sqlite3.connect(self.backup) as conn:
            next_oid = conn.execute("SELECT value FROM meta WHERE key = 'next_oid'").fetchone()[0]
        self.assertEqual(self.server.sql("SELECT nextval('oids')", "moved"), [str(next_oid)])
        # Back into a new file, and a backup straight from the server.
        back = os.path.join(self.scratch, "back.db")
        ok("copy", uri, back)
        self.assertEqual(ok("--store", back, "export"), want)
        from_server = os.path.join(self.scratch, "from-server.db")
        ok("--store", uri, "backup", from_server)
        self.assertEqual(ok("--store", from_server, "export"), want)
        self.assertIn("no problems", ok("--store", from_server, "verify").decode())

    def test_backup_of_a_live_postgres_store_holds_every_acknowledged_post(self):
        import pgkit
        board = LiveBoard(pgkit.site_on(self.server, "live"))
        try:
            backup = os.path.join(self.scratch, "live-backup.db")
            before, (code, out, err) = board.post_while(
                lambda: tvxstore("--store", board.site.store, "backup", backup))
            self.assertEqual(code, 0, err)
            self.assertFalse(board.failures, board.failures[:3])
            # One snapshot: each database's count and size agree with its
            # records, and the counter is past them all.
            self.assertIn("no problems", ok("--store", backup, "verify").decode())
            subjects = {p["subject"] for p in exported(ok("--store", backup, "export"))}
            self.assertEqual([s for s, _, _ in before if s not in subjects], [])
            self.assertGreater(len(board.acked), len(before))
            self.assertIn("no problems", ok("--store", board.site.store, "verify").decode())
        finally:
            board.close()

    def test_restore_on_postgres_refuses_a_store_that_is_not_empty(self):
        self.server.sql("CREATE DATABASE kept")
        uri = self.server.uri("kept")
        ok("--store", uri, "restore", self.backup)
        self.server.sql("DELETE FROM records WHERE oid = (SELECT max(oid) FROM records)", "kept")
        before = self.server.sql("SELECT count(*) FROM records", "kept")
        code, out, err = tvxstore("--store", uri, "restore", self.backup)
        self.assertEqual(code, 1, err)
        self.assertIn("not empty", err)
        self.assertEqual(self.server.sql("SELECT count(*) FROM records", "kept"), before)
        ok("--store", uri, "restore", "--force", self.backup)
        self.assertEqual(ok("--store", uri, "export"), ok("--store", self.backup, "export"))

    def test_passwords_in_the_uri_stay_out_of_every_message(self):
        secrets = ["Us3r-s3cret", "Qu%40ry-s3cret", "Qu@ry-s3cret", "s3cret"]

        def with_passwords(uri):
            return (uri.replace("postgresql:///", "postgresql://postgres:Us3r-s3cret@/", 1)
                    + "&password=Qu%40ry-s3cret")

        def shown(uri):
            return uri.replace("Us3r-s3cret", "***").replace("Qu%40ry-s3cret", "***")

        self.server.sql("CREATE DATABASE guarded")
        uri = with_passwords(self.server.uri("guarded"))
        # A socket folder where no server listens.
        unreachable = with_passwords(f"postgresql:///corkwall?host={self.scratch}&user=postgres")
        backup = os.path.join(self.scratch, "guarded.db")
        cases = [
            (["copy", self.backup, uri], 0, f"to {shown(uri)}: "),
            (["--store", uri, "list"], 0, f" in {shown(uri)}\n"),
            (["--store", uri, "verify"], 0, f"{shown(uri)}: "),
            (["--store", uri, "backup", backup], 0, f"backed up {shown(uri)} to "),
            (["--store", uri, "restore", self.backup], 1, f"the store {shown(uri)} "),
            (["copy", uri, uri], 1, f"{shown(uri)} and {shown(uri)} are the same store"),
            (["--store", unreachable, "list"], 1,
             f"cannot open the store {shown(unreachable)}: connection to server on socket"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[:2]):
                code, out, err = tvxstore(*args)
                self.assertEqual(code, status, err)
                said = out.decode(errors="replace") + err
                self.assertIn(message, said)
                for secret in secrets:
                    self.assertNotIn(secret, said)

    def test_a_database_without_a_store_is_refused_and_left_alone(self):
        self.server.sql("CREATE DATABASE bare")
        code, out, err = tvxstore("--store", self.server.uri("bare"), "list")
        self.assertEqual(code, 1)
        self.assertIn("no store here", err)
        self.assertEqual(self.server.sql(
            "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "bare"), ["0"])


if __name__ == "__main__":
    part = os.environ.get("STORE_TOOL_PART", "sqlite")
    suite = unittest.TestLoader().loadTestsFromTestCase(
        StoreToolPostgresTest if part == "postgres" else StoreToolSqliteTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
