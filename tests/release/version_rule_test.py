#!/usr/bin/env python3
"""The version rule of cmake/version.cmake, on small git repositories made for each case:
what PALVEX_VERSION, PALVEX_DEB_VERSION and the VERSIONINFO numbers are for a checkout
without a tag, with the tag at HEAD, after it, with changes, and outside git; that the
Debian versions sort the way upgrades need (before the tag < the release < after it);
and that the files are left alone while the version stays.
"""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "cmake", "version.cmake")
BASE = "0.3.0"
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, env=GIT_ENV, capture_output=True,
                          text=True).stdout.strip()


def read(path):
    with open(path) as f:
        return f.read()


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def commit(repo, name):
    with open(os.path.join(repo, name), "w") as f:
        f.write(name + "\n")
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", name)


def compute(source, out):
    """Runs the build step; returns (version, deb version, VERSIONINFO numbers)."""
    subprocess.run(["cmake", f"-DBASE={BASE}", f"-DSOURCE_DIR={source}", f"-DOUT_DIR={out}", "-P", SCRIPT],
                   check=True, capture_output=True)
    env = dict(line.split("=", 1) for line in read(os.path.join(out, "palvex-version.env")).split())
    header = read(os.path.join(out, "generated", "palvex_version.h"))
    numbers = tuple(int(re.search(rf"#define PALVEX_VERSION_{n} (\d+)", header).group(1))
                    for n in ("MAJOR", "MINOR", "PATCH", "BUILD"))
    quoted = re.search(r'#define PALVEX_VERSION "([^"]*)"', header).group(1)
    assert quoted == env["PALVEX_VERSION"], (quoted, env)
    return env["PALVEX_VERSION"], env["PALVEX_DEB_VERSION"], numbers


def deb_less(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


class VersionRuleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="palvex-version-")
        self.repo = os.path.join(self.tmp.name, "repo")
        self.out = os.path.join(self.tmp.name, "out")
        os.makedirs(self.repo)

    def tearDown(self):
        self.tmp.cleanup()

    def test_cases(self):
        repo = self.repo
        # Each step changes the checkout, then the expected (version, deb version, build
        # number); {h} is HEAD's abbreviated hash at that moment.
        steps = [
            ("no git at all", lambda: None, BASE, BASE, 0),
            ("two commits, no tag", lambda: (git(repo, "init", "-q"), commit(repo, "a"), commit(repo, "b")),
             BASE + "+git2.g{h}", BASE + "~git2.g{h}", 2),
            ("a new file is not a change", lambda: append(os.path.join(repo, "new"), ""),
             BASE + "+git2.g{h}", BASE + "~git2.g{h}", 2),
            ("a tracked file changed", lambda: append(os.path.join(repo, "a"), "x\n"),
             BASE + "+git2.g{h}.dirty", BASE + "~git2.g{h}.dirty", 2),
            ("committed, tag of an older version", lambda: (git(repo, "commit", "-q", "-am", "c"),
                                                            git(repo, "tag", "v0.2.0")),
             BASE + "+git3.g{h}", BASE + "~git3.g{h}", 3),
            ("the tag at HEAD", lambda: git(repo, "tag", "v" + BASE), BASE, BASE, 3),
            ("the tag with a change", lambda: append(os.path.join(repo, "a"), "y\n"),
             BASE + "+dirty", BASE + "+dirty", 3),
            ("a commit after the tag", lambda: git(repo, "commit", "-q", "-am", "d"),
             BASE + "+git4.g{h}", BASE + "+git4.g{h}", 4),
        ]
        debs = {}
        for name, change, version, deb, build in steps:
            with self.subTest(name):
                change()
                h = git(repo, "rev-parse", "--short=7", "HEAD") if os.path.isdir(os.path.join(repo, ".git")) else ""
                got = compute(repo, self.out)
                self.assertEqual(got, (version.format(h=h), deb.format(h=h), (0, 3, 0, build)))
                debs[name] = got[1]
        # Upgrades: a build before the tag < the release < a build after it.
        order = [debs["two commits, no tag"], debs["committed, tag of an older version"], debs["the tag at HEAD"],
                 debs["a commit after the tag"]]
        for older, newer in zip(order, order[1:]):
            self.assertTrue(deb_less(older, newer), f"dpkg does not sort {older} before {newer}")

    def test_source_inside_another_checkout_is_not_versioned_by_it(self):
        git(self.repo, "init", "-q")
        commit(self.repo, "a")
        inner = os.path.join(self.repo, "unpacked")
        os.makedirs(inner)
        self.assertEqual(compute(inner, self.out), (BASE, BASE, (0, 3, 0, 0)))

    def test_files_unchanged_when_the_version_is(self):
        # Rewriting them would rebuild the DLLs and the server at every build.
        git(self.repo, "init", "-q")
        commit(self.repo, "a")
        compute(self.repo, self.out)
        paths = [os.path.join(self.out, "palvex-version.env"), os.path.join(self.out, "generated", "palvex_version.h")]
        os.utime(paths[0], ns=(1, 1))
        os.utime(paths[1], ns=(1, 1))
        compute(self.repo, self.out)
        self.assertEqual([os.stat(p).st_mtime_ns for p in paths], [1, 1])
        commit(self.repo, "b")
        compute(self.repo, self.out)
        self.assertNotIn(1, [os.stat(p).st_mtime_ns for p in paths])


if __name__ == "__main__":
    unittest.main()
