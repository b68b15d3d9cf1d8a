"""web_fetch over a loopback server: pages in other character sets, compared
with ICU's own converter (uconv) and Python's codecs; numeric character
references out of range; links made absolute, compared with urljoin."""
import http.server
import shutil
import subprocess
import threading
from urllib.parse import urljoin

import pytest

from conftest import needs_peer

JA = "日本語のテキスト"
ZH = "中文网页的内容"
RU = "Привет, мир: текст страницы"
FR = "café – “guillemets” € œuvre"


class _Pages(http.server.BaseHTTPRequestHandler):
    pages = {}  # path -> (status, headers, body)

    def do_GET(self):
        status, headers, body = self.pages.get(self.path, (404, [], b""))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def pages(monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Pages)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server, "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def _page(body_html, charset_meta=""):
    return "<html><head>%s<title>t</title></head><body><p>%s</p></body></html>" % (charset_meta, body_html)


# (path, served bytes, content type, the encoding the bytes are in (ICU's
# name, for uconv, and Python's), what the tool should answer for "html")
def _cases():
    rows = []

    def add(path, text, codec, icu, content_type, meta="", bom=b"", python_codec=None):
        html = _page(text, meta)
        body = bom + html.encode(python_codec or codec)
        rows.append((path, body, content_type, icu, codec, html))

    add("/sjis-header", JA, "shift_jis", "Shift_JIS", "text/html; charset=Shift_JIS")
    add("/sjis-meta", JA, "shift_jis", "Shift_JIS", "text/html", '<meta charset="shift_jis">')
    add("/sjis-pragma", JA, "shift_jis", "Shift_JIS", "text/html",
        '<meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">')
    add("/gbk-header", ZH, "gbk", "GBK", "text/html; charset=GBK")
    add("/gbk-meta", ZH, "gbk", "GBK", "text/html", "<meta charset=gbk>")
    add("/gbk-pragma", ZH, "gbk", "GBK", "text/html",
        "<meta http-equiv=content-type content='text/html;charset=gbk'>")
    # "丂" is GBK's alone: a page labelled GB2312 reads as GBK, as browsers read it.
    add("/gb2312-label", ZH + "丂", "gbk", "GBK", "text/html; charset=gb2312")
    add("/1251-header", RU, "cp1251", "windows-1251", "text/html; charset=windows-1251")
    add("/1251-meta", RU, "cp1251", "windows-1251", "text/html", '<meta charset="windows-1251">')
    add("/1251-pragma", RU, "cp1251", "windows-1251", "text/html",
        '<meta http-equiv="content-type" content="text/html; charset=windows-1251">')
    add("/1252-header", FR, "cp1252", "windows-1252", "text/html; charset=windows-1252")
    add("/1252-meta", FR, "cp1252", "windows-1252", "text/html", "<meta charset=windows-1252>")
    # Latin-1 labels read as windows-1252 (the curly quotes are its bytes 0x93, 0x94).
    add("/latin1-label", FR, "cp1252", "windows-1252", 'text/html; charset="ISO-8859-1"')
    add("/utf16le-bom", RU, "utf-16-le", "UTF-16LE", "text/html", bom=b"\xff\xfe")
    add("/utf16be-bom", JA, "utf-16-be", "UTF-16BE", "text/html", bom=b"\xfe\xff")
    add("/utf16-header", ZH, "utf-16-le", "UTF-16LE", "text/html; charset=utf-16")
    # The mark wins over the header, and the header over the meta.
    add("/utf8-bom", JA, "utf-8", "UTF-8", "text/html; charset=windows-1252", bom=b"\xef\xbb\xbf")
    add("/header-over-meta", RU, "cp1251", "windows-1251", "text/html; charset=windows-1251",
        "<meta charset=shift_jis>")
    # A header label nobody knows leaves it to the meta.
    add("/unknown-header", JA, "shift_jis", "Shift_JIS", "text/html; charset=x-no-such", "<meta charset=shift_jis>")
    # A text that is not HTML is read by its header too.
    add("/plain-sjis", JA, "shift_jis", "Shift_JIS", "text/plain; charset=shift_jis")
    return rows


CASES = _cases()


def _uconv(body, icu):
    out = subprocess.run(["uconv", "--from-callback", "substitute", "--remove-signature", "-f", icu, "-t", "UTF-8"],
                         input=body, capture_output=True, check=True)
    return out.stdout.decode("utf-8")


@needs_peer(shutil.which("uconv") is None, reason="uconv (icu-devtools) is not installed")
def test_pages_in_other_character_sets_decode_as_icu_and_python_decode_them(agent, pages, tmp_path):
    server, base = pages
    _Pages.pages = {path: (200, [("Content-Type", ct)], body) for path, body, ct, _, _, _ in CASES}
    session = agent.session(str(tmp_path))
    for path, body, content_type, icu, codec, html in CASES:
        got = session.tool("web_fetch", {"url": base + path, "format": "html"}).output
        mark = 2 if codec.startswith("utf-16") and body[:2] in (b"\xff\xfe", b"\xfe\xff") else 0
        mark = 3 if body.startswith(b"\xef\xbb\xbf") else mark
        assert got == body[mark:].decode(codec), path  # Python's codecs
        assert got == _uconv(body, icu), path  # ICU's converter
        assert got == html, path
        assert "\ufeff" not in got, path
        text = JA if JA in html else ZH if ZH in html else RU if RU in html else FR
        if content_type.startswith("text/html"):
            assert text in session.tool("web_fetch", {"url": base + path}).output, path
            assert text in session.tool("web_fetch", {"url": base + path, "format": "text"}).output, path


def test_what_names_no_charset_reads_as_utf8_with_replacement(agent, pages, tmp_path):
    server, base = pages
    sjis = _page(JA).encode("shift_jis")
    # The meta comes after the first 1024 bytes, which alone are scanned.
    late_meta = _page("x" * 1100 + JA).replace("</body>", '<meta charset="shift_jis"></body>').encode("shift_jis")
    _Pages.pages = {
        "/none": (200, [("Content-Type", "text/html")], sjis),
        "/unknown": (200, [("Content-Type", "text/html; charset=x-no-such")], sjis),
        "/late-meta": (200, [("Content-Type", "text/html")], late_meta),
        "/plain-meta": (200, [("Content-Type", "text/plain")], _page(JA, "<meta charset=shift_jis>").encode("shift_jis")),
    }
    session = agent.session(str(tmp_path))
    for path, (_, _, body) in _Pages.pages.items():
        got = session.tool("web_fetch", {"url": base + path, "format": "html"}).output
        assert got == body.decode("utf-8", "replace"), path
        assert JA not in got


def test_references_out_of_range_read_as_the_replacement_character(agent, pages, tmp_path):
    server, base = pages
    refs = "&#11111111111;|&#4294967363;|&#x110000;|&#xD800;|&#0;|&#x80;|&#x1F600;|&#99999999999999999999"
    _Pages.pages = {"/refs": (200, [("Content-Type", "text/html; charset=utf-8")], _page(refs).encode())}
    session = agent.session(str(tmp_path))
    want = "\ufffd|\ufffd|\ufffd|\ufffd|\ufffd|€|\U0001F600|\ufffd"
    assert session.tool("web_fetch", {"url": base + "/refs"}).output == want + "\n"
    assert session.tool("web_fetch", {"url": base + "/refs", "format": "text"}).output == want + "\n"


def test_links_are_absolute_as_urljoin_reads_them(agent, pages, tmp_path):
    server, base = pages
    hrefs = ["guide.html", "../up.html", "/abs", "?q=1", "#frag", "sub/./x/../y.html", "//other.example/z",
             "https://ext.example/p?a=b", "mailto:who@example.org", " spaced.html "]
    links = "".join('<a href="%s">l%d</a> ' % (h, i) for i, h in enumerate(hrefs))
    image = '<img src="img/p.png" alt="p">'
    _Pages.pages = {
        "/dir/page": (200, [("Content-Type", "text/html")],
                      ('<head><base href="/docs/v2/"></head><p>%s%s</p>' % (links, image)).encode()),
        "/old": (302, [("Location", "/new/dir/page")], b""),
        "/new/dir/page": (200, [("Content-Type", "text/html")], ("<p>%s%s</p>" % (links, image)).encode()),
    }
    session = agent.session(str(tmp_path))
    for path, final, page_base in [("/dir/page", "/dir/page", "/docs/v2/"), ("/old", "/new/dir/page", None)]:
        resolved = urljoin(base + final, page_base) if page_base else base + final
        want = "".join("[l%d](%s) " % (i, urljoin(resolved, h.strip())) for i, h in enumerate(hrefs))
        want += "![p](%s)" % urljoin(resolved, "img/p.png")
        assert session.tool("web_fetch", {"url": base + path}).output == want + "\n", path
