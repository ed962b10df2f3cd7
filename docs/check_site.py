"""Checks of the built site, run by make docs and make test-docs.

    python docs/check_site.py links build/docs/html
        every page of the site: each relative href and src names a file that
        exists, and a #fragment an id on that page; no page shows a
        reStructuredText error (a "problematic" or "system-message" node).

    python docs/check_site.py browser build/docs/html build/docs/screens
        serves the site on 127.0.0.1 (a free port, stopped at the end) and
        opens pages in headless Chromium (Debian's chromium): the front page,
        an API page, a gallery example and the benchmarks page. For each, the
        DOM as rendered after its scripts ran is read, and every image,
        stylesheet, script and link on this server it names is requested: none
        may fail. The search page must list results for "welch". Screenshots
        of each go to the screens folder.
"""

import contextlib
import functools
import http.server
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
from html.parser import HTMLParser
from pathlib import Path

PAGES = {
    "front": "index.html",
    "api": "api/generated/vantel.welch.html",
    "gallery": "auto_examples/plot_05_chirp_spectrogram.html",
    "benchmarks": "benchmarks.html",
}
SEARCH = "search.html?q=welch"


class References(HTMLParser):
    """The URLs a page refers to (href and src of every element) and the ids
    it defines; whether docutils marked an error on it; the links listed as
    search results (in <ul class="search">)."""

    def __init__(self):
        super().__init__()
        self.urls, self.ids, self.errors, self.results = [], set(), [], []
        self._results_depth = 0

    def handle_endtag(self, tag):
        if tag == "ul" and self._results_depth:
            self._results_depth -= 1

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "ul" and "search" in (attrs.get("class") or "").split():
            self._results_depth = 1
        elif tag == "ul" and self._results_depth:
            self._results_depth += 1
        if tag == "a" and self._results_depth and attrs.get("href"):
            self.results.append(attrs["href"])
        for name in ("href", "src"):
            if attrs.get(name):
                self.urls.append((tag, attrs[name]))
        for name in ("id", "name"):
            if attrs.get(name):
                self.ids.add(attrs[name])
        classes = (attrs.get("class") or "").split()
        if "problematic" in classes or "system-message" in classes:
            self.errors.append(tag)


def parse(text):
    page = References()
    page.feed(text)
    return page


def is_external(url):
    parts = urllib.parse.urlsplit(url)
    return bool(parts.scheme or parts.netloc) or url.startswith(("mailto:", "javascript:", "data:"))


def check_links(root):
    root = Path(root).resolve()
    # _static holds the theme's own templates, which are no pages.
    pages = {path: parse(path.read_text(encoding="utf-8")) for path in root.rglob("*.html")
             if "_static" not in path.relative_to(root).parts}
    broken = []
    for path, page in pages.items():
        where = path.relative_to(root)
        if page.errors:
            broken.append(f"{where}: reStructuredText error shown on the page ({len(page.errors)})")
        for tag, url in page.urls:
            if is_external(url) or url.startswith("#") and not url[1:]:
                continue
            parts = urllib.parse.urlsplit(url)
            target = (path.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{where}: <{tag}> {url}: no such file")
            elif parts.fragment and target.suffix == ".html":
                fragment = urllib.parse.unquote(parts.fragment)
                if target in pages and fragment not in pages[target].ids:
                    broken.append(f"{where}: <{tag}> {url}: no id {fragment!r} there")
    for line in broken:
        print(line, file=sys.stderr)
    print(f"{len(pages)} pages, {sum(len(p.urls) for p in pages.values())} references: "
          f"{len(broken)} broken")
    return not broken


@contextlib.contextmanager
def serving(root):
    handler = functools.partial(_QuietHandler, directory=str(root))
    server = _Server(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # The browser closes connections it no longer needs mid-answer.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def chromium(*arguments, profile):
    """Headless Chromium with its own profile folder; the DOM or nothing on
    stdout. The virtual time budget lets the page's scripts (the search)
    finish before the DOM is read."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        raise SystemExit("no chromium: install Debian's chromium package (make test-docs does)")
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               "--no-first-run", f"--user-data-dir={profile}", "--virtual-time-budget=10000",
               *arguments]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise SystemExit(f"chromium failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


def status(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def check_browser(root, screens):
    screens = Path(screens)
    screens.mkdir(parents=True, exist_ok=True)
    failures = []
    with serving(root) as base, tempfile.TemporaryDirectory() as profile:
        for name, page in {**PAGES, "search": SEARCH}.items():
            url = base + page
            dom = parse(chromium("--dump-dom", url, profile=profile))
            if not dom.urls:
                failures.append(f"{page}: the rendered page names nothing: not loaded?")
            checked = 0
            for tag, ref in dom.urls:
                absolute = urllib.parse.urljoin(url, ref)
                if not absolute.startswith(base):
                    continue
                checked += 1
                code = status(urllib.parse.urldefrag(absolute).url)
                if code != 200:
                    failures.append(f"{page}: <{tag}> {ref}: HTTP {code}")
            if name == "search":
                print(f"search for 'welch': {len(dom.results)} results, the first {dom.results[:1]}")
                if not any("vantel.welch.html" in ref for ref in dom.results):
                    failures.append("search.html?q=welch does not list vantel.welch's page")
            chromium(f"--screenshot={(screens / name).resolve()}.png", "--window-size=1280,1600", url,
                     profile=profile)
            print(f"{page}: {checked} images, styles, scripts and links on the site load; "
                  f"screenshot {screens / name}.png")
    for line in failures:
        print(line, file=sys.stderr)
    return not failures


def main(argv):
    if len(argv) == 2 and argv[0] == "links":
        return 0 if check_links(argv[1]) else 1
    if len(argv) == 3 and argv[0] == "browser":
        return 0 if check_browser(argv[1], argv[2]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
