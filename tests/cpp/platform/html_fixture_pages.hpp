#pragma once
// Pages for the Markdown renderer's tests, in the shapes real documentation
// gives them: the concept index of a manual made from texinfo (a table with
// rule rows between its letters), an options table with one cell of two
// paragraphs, and a page whose code nests emphasis and more code. The
// program and its manual are invented.
#include <string>

namespace zuv::testing::fixture_pages {

inline const std::string kTexinfoIndex = R"page(<!DOCTYPE html>
<html>
<!-- Created by texinfo, https://www.gnu.org/software/texinfo/ -->
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<title>Concept Index (The Wren Manual)</title>
<meta name="generator" content="makeinfo">
<link href="index.html" rel="start" title="Top">
<style type="text/css">
<!--
a.copiable-link {visibility: hidden; text-decoration: none; line-height: 0em}
td.printindex-index-entry {vertical-align: top}
-->
</style>
</head>
<body lang="en">
<div class="appendix-level-extent" id="Concept-Index">
<div class="nav-panel">
<p>
Previous: <a href="Invoking.html" accesskey="p" rel="prev">Invoking wren</a>, Up: <a href="index.html" accesskey="u" rel="up">The Wren Manual</a> &nbsp; [<a href="#Concept-Index_cp_letter-A" title="Index" rel="index">Index</a>]</p>
</div>
<hr>
<h2 class="appendix" id="Concept-Index-1"><span>Appendix A Concept Index<a class="copiable-link" href="#Concept-Index-1"> &para;</a></span></h2>

<div class="printindex cp-printindex">
<table class="cp-letters-header-printindex"><tr><th>Jump to: &nbsp; </th><td><a class="summary-letter-printindex" href="#Concept-Index_cp_letter-A"><b>A</b></a>
 &nbsp;
<a class="summary-letter-printindex" href="#Concept-Index_cp_letter-C"><b>C</b></a>
 &nbsp;
</td></tr></table>
<table class="cp-entries-printindex" border="0">
<tr><td></td><th class="entries-header-printindex">Index Entry</th><td>&nbsp;</td><th class="sections-header-printindex"> Section</th></tr>
<tr><td colspan="4"> <hr></td></tr>
<tr><th id="Concept-Index_cp_letter-A">A</th></tr>
<tr><td></td><td class="printindex-index-entry"><a href="Options.html#index-abbreviations">abbreviations</a>:</td><td>&nbsp;</td><td class="printindex-index-section"><a href="Options.html">Options</a></td></tr>
<tr><td></td><td class="printindex-index-entry"><a href="Files.html#index-autosave_002c-interval">autosave, interval</a>:</td><td>&nbsp;</td><td class="printindex-index-section"><a href="Files.html#Autosave">Autosave</a></td></tr>
<tr><td colspan="4"> <hr></td></tr>
<tr><th id="Concept-Index_cp_letter-C">C</th></tr>
<tr><td></td><td class="printindex-index-entry"><a href="Files.html#index-_007e_002f_002ewrenrc"><code class="file">~/.wrenrc</code></a>:</td><td>&nbsp;</td><td class="printindex-index-section"><a href="Files.html">Files</a></td></tr>
<tr><td></td><td class="printindex-index-entry"><a href="Invoking.html#index-columns">columns, <code class="option">--columns=<var class="var">n</var></code></a>:</td><td>&nbsp;</td><td class="printindex-index-section"><a href="Invoking.html#Display-options">Display options</a></td></tr>
<tr><td colspan="4"> <hr></td></tr>
</table>
</div>
</div>
</body>
</html>
)page";

// A reference table whose one cell holds two paragraphs.
inline const std::string kOptionsTable = R"page(<html><body>
<h2>Options</h2>
<table class="options">
<thead><tr><th>Option</th><th>Default</th><th>Meaning</th></tr></thead>
<tbody>
<tr><td><code>--depth</code></td><td>3</td><td>How deep to descend.</td></tr>
<tr><td><code>--follow</code></td><td>off</td><td><p>Follow symbolic links.</p><p>A link that loops is reported once.</p></td></tr>
<tr><td><code>--quiet</code></td><td>off</td><td>Print nothing but errors.</td></tr>
</tbody>
</table>
</body></html>
)page";

// An API page whose code spans nest emphasis, variables, links and code.
inline const std::string kNestedCode = R"page(<html><body>
<h2>Documents</h2>
<p>Fetch one with <code>GET /v2/documents/<em><code>&lt;document-id&gt;</code></em></code>; the
<code>run <em><code>&lt;script&gt;alert(1)&lt;/script&gt;</code></em></code> hook is not called.</p>
<p>See <code><a href="#ids">&lt;document-id&gt;</a></code> and <code>id <a href="#raw"><b>&lt;raw&gt;</b></a></code>.</p>
</body></html>
)page";

}  // namespace zuv::testing::fixture_pages
