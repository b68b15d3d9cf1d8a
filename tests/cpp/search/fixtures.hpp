#pragma once
// Result pages and API answers written for these tests in the shape of each
// engine's real pages: only the structure the parsers read is reproduced.
#include <string>

namespace zuv::testing::fixtures {

// Three results: a redirect link, a plain link without snippet, and one
// without a title link (skipped); titles with nested highlights.
inline const std::string kDuckDuckGoPage = R"(<!DOCTYPE html>
<html><head><title>q at DuckDuckGo</title></head><body>
<div class="results">
 <div class="result results_links web-result">
  <h2 class="result__title"><a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fdocs%3Fa%3D1%26b%3D2&amp;rut=abc">Example <b>Docs</b></a></h2>
  <a class="result__snippet" href="#">The <b>docs</b> &amp; guides.</a>
 </div>
 <div class="result web-result">
  <h2 class="result__title"><a class="result__a" href="https://plain.example.net/page">  Plain page  </a></h2>
 </div>
 <div class="result result--ad">
  <div class="result__snippet">an advert without a title link</div>
 </div>
</div></body></html>)";

// One web result with an absolute link, one whose only link is relative
// (dropped), one on plain http, and a news block (other data-type).
inline const std::string kBravePage = R"(<html><body><div id="results">
<div class="snippet" data-type="web"><a href="https://brave.example/one"><div class="search-snippet-title">Brave One</div></a>
  <div class="generic-snippet"><div class="content">First <strong>snippet</strong></div></div></div>
<div class="snippet" data-type="web"><a href="/relative"><div class="search-snippet-title">Relative</div></a></div>
<div class="snippet" data-type="web"><a href="http://brave.example/two"><div class="search-snippet-title">Brave Two</div></a>
  <p class="snippet-description">Second snippet</p></div>
<div class="snippet" data-type="news"><a href="https://news.example/"><div class="search-snippet-title">News</div></a></div>
</div></body></html>)";

inline const std::string kSogouPage = R"(<html><body>
<div class="vrwrap"><h3 class="vr-title"><a href="/link?url=abc123">Sogou <em>relative</em></a></h3>
  <p class="str-text">Snippet one</p></div>
<div class="rb"><h3><a href="https://sogou-hit.example/two">Sogou absolute</a></h3>
  <div class="str_info">Snippet two</div></div>
<div class="vrwrap"><p class="str-text">no title</p></div>
</body></html>)";

inline const std::string kSo360Page = R"(<html><body><ul class="result">
<li class="res-list"><h3 class="res-title"><a href="https://www.so.com/link?m=1" data-mdurl="https://so360-hit.example/a">360 first</a></h3>
  <p class="res-desc">Desc one</p></li>
<li class="res-list"><h3><a href="https://so360-hit.example/b">360 second</a></h3><div class="res-rich">Rich two</div></li>
<li class="res-list"><h3><a data-mdurl="" href="https://ignored.example/">360 empty mdurl</a></h3></li>
</ul></body></html>)";

inline const std::string kWikipediaAnswer = R"({"batchcomplete":"","continue":{"sroffset":10},
 "query":{"searchinfo":{"totalhits":2},"search":[
  {"ns":0,"title":"Solar eclipse","pageid":28219,"size":1,"snippet":"A <span class=\"searchmatch\">solar</span> eclipse occurs"},
  {"ns":0,"title":"Heat pump","pageid":41,"snippet":"1 < 2 and 3 > 2 &quot;q&quot;"}]}})";

// A handler for PyHttpServer: DuckDuckGo result pages with one hit named
// after the query ("https://hit.example/{q}"), sent slowly. With the argument
// "hold" each page waits until /release is asked for, and /held?n=N answers
// once N pages wait; with a number each page waits that many milliseconds.
inline const std::string kSlowDuckDuckGo = R"PY(
PAUSE = None if sys.argv[1] == "hold" else int(sys.argv[1]) / 1000.0
PAGE = ('<div class="result"><h2 class="result__title"><a class="result__a" href="https://hit.example/{0}">{0}</a>'
        '</h2><a class="result__snippet">about {0}</a></div>')

class Handler(Quiet):
    def do_GET(self):
        url = urlparse(self.path)
        args = parse_qs(url.query)
        if url.path == "/html/":
            if PAUSE is None:
                gate.hold()
            else:
                time.sleep(PAUSE)
            text = PAGE.format(args["q"][0])
        elif url.path == "/held":
            text = str(gate.held(int(args["n"][0])))
        else:
            gate.release()
            text = "released"
        self.reply(200, text.encode(), "text/html; charset=utf-8")
)PY";

}  // namespace zuv::testing::fixtures
