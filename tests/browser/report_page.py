"""Runs a report page in headless Chromium and reads back what it shows.

Shared by the browser tests: the Chromium command line, the page's DOM as
Chromium leaves it after its scripts ran, and lookups in that DOM.
"""

import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

# Exit status that tells ctest the test was skipped.
SKIP = 77

WINDOW = (1400, 2400)


def chromium():
    """The Chromium binary, or None."""
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def require_chromium():
    binary = chromium()
    if binary is None:
        print("chromium is not installed (scripts/setup.sh --tests installs it); skipping")
        sys.exit(SKIP)
    return binary


def run_chromium(page, *arguments, timeout=120):
    """Runs headless Chromium on `page` with a fresh profile; returns its standard output."""
    binary = require_chromium()
    profile = tempfile.mkdtemp(prefix="tessal-chromium-")
    try:
        command = [
            binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--hide-scrollbars", "--force-device-scale-factor=1",
            "--window-size=%d,%d" % WINDOW, "--user-data-dir=" + profile,
            *arguments, "file://" + os.path.abspath(page),
        ]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("chromium exited with %d: %s" % (done.returncode, done.stderr.decode(errors="replace")))
        return done.stdout.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Node:
    def __init__(self, tag, attributes, parent):
        self.tag = tag
        self.attributes = dict(attributes)
        self.parent = parent
        self.children = []
        self.pieces = []

    def text(self):
        return "".join(piece if isinstance(piece, str) else piece.text() for piece in self.pieces)

    def classes(self):
        return (self.attributes.get("class") or "").split()

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find_all(self, test):
        return [node for node in self.walk() if test(node)]


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class _Builder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.current = self.root

    def handle_starttag(self, tag, attributes):
        node = Node(tag, attributes, self.current)
        self.current.children.append(node)
        self.current.pieces.append(node)
        if tag not in VOID:
            self.current = node

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.pieces.append(data)


class Page:
    """The DOM of a report after Chromium ran its scripts."""

    def __init__(self, dom):
        builder = _Builder()
        builder.feed(dom)
        self.root = builder.root

    def by_id(self, identifier):
        found = self.root.find_all(lambda node: node.attributes.get("id") == identifier)
        if len(found) != 1:
            raise AssertionError("expected one element #%s, found %d" % (identifier, len(found)))
        return found[0]

    def has_id(self, identifier):
        return bool(self.root.find_all(lambda node: node.attributes.get("id") == identifier))

    def number(self, identifier):
        """The integer an element shows, written with thousands separators."""
        return parse_number(self.by_id(identifier).text())

    def script_errors(self):
        return [item.text() for item in self.by_id("script-errors").find_all(lambda node: node.tag == "li")]

    def rendered(self):
        body = self.root.find_all(lambda node: node.tag == "body")
        return bool(body) and body[0].attributes.get("data-rendered") == "true"

    def exchange_phases(self):
        """Per exchange phase shown: phase -> the numbers its summary line states, by class."""
        shown = {}
        for details in self.root.find_all(lambda node: node.tag == "details" and "data-phase" in node.attributes):
            numbers = {}
            for node in details.walk():
                for name in ("slot-count", "group-count", "cycle-count"):
                    if name in node.classes():
                        numbers[name] = parse_number(node.text())
            shown[int(details.attributes["data-phase"])] = numbers
        return shown


def parse_number(text):
    digits = text.strip().replace(",", "")
    if not digits.isdigit():
        raise AssertionError("not a whole number: %r" % text)
    return int(digits)


def load_page(page):
    return Page(run_chromium(page, "--dump-dom"))


def run(command, expected_status):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != expected_status:
        raise AssertionError("%s exited with %d, expected %d:\n%s" % (
            " ".join(command), done.returncode, expected_status, done.stderr.decode(errors="replace")))
    return done.stdout.decode("utf-8")
