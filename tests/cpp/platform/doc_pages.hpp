#pragma once
// Documentation pages written for these tests in the shape that common
// documentation generators give them: an API reference of a C library, a
// chapter of a user manual, and a Python module page laid out in a table.
// Only the structure matters; the library, program and module are invented.
#include <string>

namespace zuv::testing::doc_pages {

// API reference: synopsis and parameter tables of inline content, code
// listings in a two-cell table (line numbers, then the code), a property
// description whose code sits in a table cell with its paragraphs.
inline const std::string kApiReference = R"page(<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title>QuillBuffer: Quill Reference Manual</title>
<link rel="stylesheet" href="style.css" type="text/css">
<script type="text/javascript">var toc_shown = false;</script>
</head>
<body bgcolor="white" text="black" link="#0000FF" vlink="#840084" alink="#0000FF">
<table class="navigation" id="top" width="100%" cellpadding="2" cellspacing="5"><tr valign="middle">
<td width="100%" align="left" class="shortcuts"><a href="#" class="shortcut">Top</a><span id="nav_description">&#160;&#160;<span class="dim">|</span>&#160;
<a href="#QuillBuffer.description" class="shortcut">Description</a></span></td>
<td><a accesskey="h" href="index.html"><img src="home.png" width="16" height="16" border="0" alt="Home"></a></td>
<td><a accesskey="p" href="quill-QuillView.html"><img src="left.png" width="16" height="16" border="0" alt="Prev"></a></td>
</tr></table>
<div class="refentry">
<a name="QuillBuffer"></a><div class="titlepage"></div>
<div class="refnamediv"><table width="100%"><tr>
<td valign="top">
<h2><span class="refentrytitle"><a name="QuillBuffer.top_of_page"></a>QuillBuffer</span></h2>
<p>QuillBuffer &#8212; Text storage with undo, for <code class="literal">QuillView</code></p>
</td>
<td class="gallery_image" valign="top" align="right"></td>
</tr></table></div>
<div class="refsect1">
<a name="QuillBuffer.functions"></a><h2>Functions</h2>
<div class="informaltable"><table class="informaltable" width="100%" border="0">
<colgroup><col width="150px" class="functions_return"><col class="functions_name"></colgroup>
<tbody>
<tr>
<td class="function_type"><a class="link" href="quill-QuillBuffer.html#QuillBuffer-struct" title="QuillBuffer"><span class="returnvalue">QuillBuffer</span></a>&#160;*
</td>
<td class="function_name">
<a class="link" href="quill-QuillBuffer.html#quill-buffer-new" title="quill_buffer_new&#160;()">quill_buffer_new</a>&#160;<span class="c_punctuation">()</span>
</td>
</tr>
<tr>
<td class="function_type"><span class="returnvalue">gboolean</span>
</td>
<td class="function_name">
<a class="link" href="quill-QuillBuffer.html#quill-buffer-insert" title="quill_buffer_insert&#160;()">quill_buffer_insert</a>&#160;<span class="c_punctuation">()</span>
</td>
</tr>
</tbody>
</table></div>
</div>
<div class="refsect1">
<a name="QuillBuffer.description"></a><h2>Description</h2>
<p>A <span class="type">QuillBuffer</span> keeps the text shown by one or more views. Edits are grouped into undo steps;
a step ends when the user pauses for longer than <a class="link" href="#QuillBuffer--undo-pause" title="The &#8220;undo-pause&#8221; property">&#8220;undo-pause&#8221;</a>
milliseconds. Text is stored as UTF-8; offsets count characters, not bytes &lt;see below&gt;.</p>
<p>Creating a buffer and inserting text:</p>
<div class="informalexample">
  <table class="listing_frame" border="0" cellpadding="0" cellspacing="0">
    <tbody>
      <tr>
        <td class="listing_lines" align="right"><pre>1
2
3
4
5</pre></td>
        <td class="listing_code"><pre class="programlisting"><span class="usertype">QuillBuffer</span> <span class="operator">*</span><span class="normal">buffer</span> <span class="operator">=</span> <span class="function">quill_buffer_new</span> <span class="cpp">()</span><span class="symbol">;</span>
<span class="keyword">if</span> <span class="symbol">(!</span><span class="function">quill_buffer_insert</span> <span class="symbol">(</span><span class="normal">buffer</span><span class="symbol">,</span> <span class="number">0</span><span class="symbol">,</span> <span class="string">"a &lt;b&gt; c"</span><span class="symbol">,</span> <span class="symbol">-</span><span class="number">1</span><span class="symbol">))</span>
  <span class="symbol">{</span>
    <span class="function">g_warning</span> <span class="symbol">(</span><span class="string">"insert failed"</span><span class="symbol">);</span>
  <span class="symbol">}</span></pre></td>
      </tr>
    </tbody>
  </table>
</div>
</div>
<div class="refsect1">
<a name="QuillBuffer.functions_details"></a><h2>Functions</h2>
<div class="refsect2">
<a name="quill-buffer-insert"></a><h3>quill_buffer_insert&#160;()</h3>
<pre class="programlisting"><span class="returnvalue">gboolean</span>
quill_buffer_insert (<em class="parameter"><code><a class="link" href="#QuillBuffer-struct"><span class="type">QuillBuffer</span></a> *buffer</code></em>,
                     <em class="parameter"><code><span class="type">gint</span> offset</code></em>,
                     <em class="parameter"><code>const <span class="type">gchar</span> *text</code></em>,
                     <em class="parameter"><code><span class="type">gssize</span> len</code></em>);</pre>
<p>Inserts <em class="parameter"><code>len</code></em> bytes of <em class="parameter"><code>text</code></em> at <em class="parameter"><code>offset</code></em>.</p>
<div class="refsect3">
<a name="quill-buffer-insert.parameters"></a><h4>Parameters</h4>
<div class="informaltable"><table class="informaltable" width="100%" border="0">
<colgroup><col width="150px" class="parameters_name"><col class="parameters_description"><col width="200px" class="parameters_annotations"></colgroup>
<tbody>
<tr>
<td class="parameter_name"><p>buffer</p></td>
<td class="parameter_description"><p>a <a class="link" href="#QuillBuffer-struct"><span class="type">QuillBuffer</span></a></p></td>
<td class="parameter_annotations">&#160;</td>
</tr>
<tr>
<td class="parameter_name"><p>text</p></td>
<td class="parameter_description"><p>the text to insert, which need not be nul-terminated when <em class="parameter"><code>len</code></em> is given; a
text that is not valid UTF-8 is refused as a whole, nothing of it is inserted and the buffer, its undo history and every
mark stay exactly as they were before the call, so a caller may retry with repaired text</p></td>
<td class="parameter_annotations"><span class="annotation">[<acronym title="Parameter for input.">in</acronym>]</span></td>
</tr>
<tr>
<td class="parameter_name"><p>len</p></td>
<td class="parameter_description"><p>length of <em class="parameter"><code>text</code></em> in bytes, or -1</p></td>
<td class="parameter_annotations">&#160;</td>
</tr>
</tbody>
</table></div>
</div>
<div class="refsect3">
<a name="quill-buffer-insert.returns"></a><h4>Returns</h4>
<p> <code class="literal">TRUE</code> when the text was inserted</p>
</div>
</div>
</div>
<div class="refsect1">
<a name="QuillBuffer.property-details"></a><h2>Property Details</h2>
<div class="refsect2">
<a name="QuillBuffer--undo-pause"></a><h3>The <code class="literal">“undo-pause”</code> property</h3>
<table class="property-table" width="100%"><tr><td>
<pre class="programlisting">  &#8220;undo-pause&#8221;               <span class="type">guint</span></pre>
<p>Milliseconds of inactivity that end an undo step.</p>
<p>Owner: QuillBuffer</p>
<p>Flags: Read / Write</p>
<p>Default value: 800</p>
</td></tr></table>
</div>
</div>
</div>
<div class="footer">
<hr>Generated by GTK-Doc V1.33.1</div>
</body>
</html>
)page";

// A chapter of a manual: a navigation header of links, an options table, a
// note box laid out as a table around its paragraphs, terminal sessions.
inline const std::string kManualChapter = R"page(<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8"><title>Chapter 3. Configuration</title><link rel="stylesheet" type="text/css" href="manual.css"><meta name="generator" content="DocBook XSL Stylesheets V1.79.2"><link rel="home" href="index.html" title="The tallyd Manual"></head><body bgcolor="white" text="black" link="#0000FF" vlink="#840084" alink="#0000FF"><div class="navheader"><table width="100%" summary="Navigation header"><tr><th colspan="3" align="center">Chapter 3. Configuration</th></tr><tr><td width="20%" align="left"><a accesskey="p" href="ch02.html">Prev</a> </td><th width="60%" align="center"> </th><td width="20%" align="right"> <a accesskey="n" href="ch04.html">Next</a></td></tr></table><hr></div><div class="chapter"><div class="titlepage"><div><div><h1 class="title"><a name="configuration"></a>Chapter 3. Configuration</h1></div></div></div><div class="toc"><p><b>Table of Contents</b></p><dl class="toc"><dt><span class="sect1"><a href="ch03.html#config-file">The configuration file</a></span></dt><dt><span class="sect1"><a href="ch03.html#config-reload">Reloading</a></span></dt></dl></div>
<div class="sect1"><div class="titlepage"><div><div><h2 class="title" style="clear: both"><a name="config-file"></a>The configuration file</h2></div></div></div><p><span class="application">tallyd</span> reads <code class="filename">/etc/tallyd.conf</code> at start. Each line holds one
<em class="replaceable"><code>key</code></em> = <em class="replaceable"><code>value</code></em> pair; lines starting with # are comments and * marks a value that may be repeated.</p>
<div class="table"><a name="config-options"></a><p class="title"><b>Table 3.1. Options</b></p><div class="table-contents"><table class="table" summary="Options" border="1"><colgroup><col class="option"><col class="type"><col class="default"><col class="meaning"></colgroup><thead><tr><th>Option</th><th>Type</th><th>Default</th><th>Meaning</th></tr></thead><tbody><tr><td><code class="option">listen</code></td><td>address</td><td>127.0.0.1:7070</td><td>Where counters are served</td></tr><tr><td><code class="option">flush_every</code></td><td>seconds</td><td>10</td><td>How often counters are written to disk</td></tr><tr><td><code class="option">pipe|mode</code></td><td>text</td><td>-</td><td>Either <code class="literal">line</code> or <code class="literal">block</code></td></tr></tbody></table></div></div><br class="table-break">
<div class="note" style="margin-left: 0.5in; margin-right: 0.5in;"><table border="0" summary="Note"><tr><td rowspan="2" align="center" valign="top" width="25"><img alt="[Note]" src="images/note.png"></td><th align="left">Note</th></tr><tr><td align="left" valign="top"><p>Values are read once. A change to <code class="filename">tallyd.conf</code> takes effect only after a reload, described in
<a class="xref" href="ch03.html#config-reload" title="Reloading">the section called “Reloading”</a>, or a restart of the daemon; counters kept in memory are written out
before the new settings apply, so no count is lost across a reload and none is counted twice by a client that
reconnects while it runs.</p><p>Settings given on the command line win over the file.</p></td></tr></table></div>
<p>A minimal file:</p><pre class="programlisting"># /etc/tallyd.conf
listen = 0.0.0.0:7070
flush_every = 30
</pre></div>
<div class="sect1"><div class="titlepage"><div><div><h2 class="title" style="clear: both"><a name="config-reload"></a>Reloading</h2></div></div></div><p>Send the daemon <code class="literal">SIGHUP</code>:</p><pre class="screen"><code class="prompt">$</code> <strong class="userinput"><code>kill -HUP $(cat /run/tallyd.pid)</code></strong>
<code class="prompt">$</code> <strong class="userinput"><code>tail -n 2 /var/log/tallyd.log</code></strong>
<code class="computeroutput">[notice] reloading &lt;/etc/tallyd.conf&gt;
[notice] 3 options changed</code></pre><div class="orderedlist"><ol class="orderedlist" type="1"><li class="listitem"><p>Edit the file.</p></li><li class="listitem"><p>Check it with <span class="command"><strong>tallyd --check</strong></span>.</p></li><li class="listitem"><p>Send <code class="literal">SIGHUP</code>.</p></li></ol></div></div></div>
<div class="navfooter"><hr><table width="100%" summary="Navigation footer"><tr><td width="40%" align="left"><a accesskey="p" href="ch02.html">Prev</a> </td><td width="20%" align="center"> </td><td width="40%" align="right"> <a accesskey="n" href="ch04.html">Next</a></td></tr></table></div></body></html>
)page";

// A Python module page of an older generator: the whole body laid out in a
// table (navigation in one cell, the text in the other), interpreter
// sessions, a field list as a table of lists, a nested data table.
inline const std::string kPythonModule = R"page(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>sparrow.grid — Grids of cells</title>
<style type="text/css">pre { margin-left: 2em; }</style></head>
<body>
<table class="layout" width="100%" cellspacing="0"><tr>
<td class="sidebar" valign="top">
<h3>Navigation</h3>
<ul>
<li><a href="index.html">sparrow 2.4 documentation</a></li>
<li><a href="grid.html">sparrow.grid</a></li>
</ul>
</td>
<td class="body" valign="top">
<div class="section" id="module-sparrow.grid">
<h1><code class="xref">sparrow.grid</code> — Grids of cells<a class="headerlink" href="#module-sparrow.grid" title="Permalink to this headline">¶</a></h1>
<p>This module provides <a class="reference internal" href="#sparrow.grid.Grid"><code class="xref py py-class docutils literal"><span class="pre">Grid</span></code></a>, a two-dimensional container. Pass *args to the
constructor, or **kwargs for named axes; a cell written as &lt;row, col&gt; is read with [row][col].</p>
<dl class="class">
<dt id="sparrow.grid.Grid">
<em class="property">class </em><code class="descclassname">sparrow.grid.</code><code class="descname">Grid</code><span class="sig-paren">(</span><em>rows</em>, <em>cols</em>, <em>fill=None</em><span class="sig-paren">)</span></dt>
<dd><p>A grid of <em>rows</em> × <em>cols</em> cells, each set to <em>fill</em>.</p>
<table class="docutils field-list" frame="void" rules="none">
<col class="field-name">
<col class="field-body">
<tbody valign="top">
<tr class="field-odd field"><th class="field-name">Parameters:</th><td class="field-body"><ul class="first last simple">
<li><strong>rows</strong> (<em>int</em>) – number of rows, at least 1</li>
<li><strong>cols</strong> (<em>int</em>) – number of columns, at least 1</li>
</ul>
</td>
</tr>
<tr class="field-even field"><th class="field-name">Raises:</th><td class="field-body"><p class="first last"><a class="reference external" href="exceptions.html#ValueError"><code class="xref py py-exc docutils literal"><span class="pre">ValueError</span></code></a> – when a size is below 1</p>
</td>
</tr>
</tbody>
</table>
<div class="highlight-pycon"><div class="highlight"><pre><span></span><span class="gp">&gt;&gt;&gt; </span><span class="kn">from</span> <span class="nn">sparrow.grid</span> <span class="kn">import</span> <span class="n">Grid</span>
<span class="gp">&gt;&gt;&gt; </span><span class="n">g</span> <span class="o">=</span> <span class="n">Grid</span><span class="p">(</span><span class="mi">2</span><span class="p">,</span> <span class="mi">3</span><span class="p">,</span> <span class="n">fill</span><span class="o">=</span><span class="mi">0</span><span class="p">)</span>
<span class="gp">&gt;&gt;&gt; </span><span class="k">for</span> <span class="n">row</span> <span class="ow">in</span> <span class="n">g</span><span class="p">:</span>
<span class="gp">... </span>    <span class="k">if</span> <span class="nb">any</span><span class="p">(</span><span class="n">row</span><span class="p">):</span>
<span class="gp">... </span>        <span class="k">print</span><span class="p">(</span><span class="n">row</span><span class="p">)</span>
<span class="gp">...</span>
<span class="gp">&gt;&gt;&gt; </span><span class="n">g</span><span class="o">.</span><span class="n">shape</span>
<span class="go">(2, 3)</span>
</pre></div>
</div>
<dl class="method">
<dt id="sparrow.grid.Grid.transpose">
<code class="descname">transpose</code><span class="sig-paren">(</span><span class="sig-paren">)</span></dt>
<dd><p>Return a new grid with rows and columns swapped. The cells are not copied: both grids see the same objects, so a
change made to a mutable cell through one grid shows through the other, which matters when <em>fill</em> is a list and
the grids are handed to code that edits cells in place.</p>
</dd></dl>
</dd></dl>
<p>Cell kinds at a glance:</p>
<table class="docutils" border="1">
<colgroup><col width="30%"><col width="70%"></colgroup>
<thead valign="bottom"><tr class="row-odd"><th class="head">Kind</th><th class="head">Behaviour</th></tr></thead>
<tbody valign="top">
<tr class="row-even"><td><code class="docutils literal"><span class="pre">EMPTY</span></code></td><td>Holds nothing; reads give <code class="docutils literal"><span class="pre">None</span></code></td></tr>
<tr class="row-odd"><td><code class="docutils literal"><span class="pre">FIXED</span></code></td><td>Refuses writes</td></tr>
</tbody>
</table>
<div class="admonition note">
<p class="first admonition-title">Note</p>
<p class="last">Grids compare equal when their shapes and cells are equal; <code class="docutils literal"><span class="pre">g1</span> <span class="pre">==</span> <span class="pre">g2</span></code> never looks at <em>fill</em>.</p>
</div>
</div>
</td>
</tr></table>
<div class="footer">© Copyright 2031, the sparrow authors.</div>
</body>
</html>
)page";

}  // namespace zuv::testing::doc_pages
