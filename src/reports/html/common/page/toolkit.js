// A small toolkit for the self-contained report pages: DOM building without markup strings,
// a hash router, inline-SVG charts and icons, a data table, a dialog and chips. Every text
// reaches the page through textContent or setAttribute, never as markup.
var Kit = (function () {
  var SVG_NS = "http://www.w3.org/2000/svg";

  function append(el, kids) {
    for (var i = 0; i < kids.length; i++) {
      var k = kids[i];
      if (k === null || k === undefined || k === false) continue;
      if (Array.isArray(k)) { append(el, k); continue; }
      el.appendChild(typeof k === "object" ? k : document.createTextNode(String(k)));
    }
  }

  function setAttrs(el, attrs) {
    if (!attrs) return;
    Object.keys(attrs).forEach(function (name) {
      var v = attrs[name];
      if (v === null || v === undefined || v === false) return;
      if (name.slice(0, 2) === "on" && typeof v === "function") {
        el.addEventListener(name.slice(2), v);
      } else if (name === "text") {
        el.textContent = String(v);
      } else {
        el.setAttribute(name, v === true ? "" : String(v));
      }
    });
  }

  // h("div", {class: "x", onclick: f}, child, "text", [more]).
  function h(tag, attrs) {
    var el = document.createElement(tag);
    setAttrs(el, attrs);
    append(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }

  function s(tag, attrs) {
    var el = document.createElementNS(SVG_NS, tag);
    setAttrs(el, attrs);
    append(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }

  function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
    return el;
  }

  // Icons: 24x24 paths.
  var ICONS = {
    check: "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z",
    checkCircle: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm-2 15-5-5 1.4-1.4 3.6 3.6 7.6-7.6L19 8z",
    warning: "M1 21h22L12 2zm12-3h-2v-2h2zm0-4h-2v-4h2z",
    error: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-2h2zm0-4h-2V7h2z",
    block: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zM4 12a8 8 0 0 1 12.9-6.3L5.7 16.9A8 8 0 0 1 4 12zm8 8a8 8 0 0 1-4.9-1.7L18.3 7.1A8 8 0 0 1 12 20z",
    help: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 17h-2v-2h2zm2.1-7.8-.9.9c-.7.7-1.2 1.3-1.2 2.9h-2v-.5c0-1.1.4-2.1 1.2-2.8l1.2-1.3A2 2 0 1 0 10 10H8a4 4 0 1 1 7.1 1.2z",
    info: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-6h2zm0-8h-2V7h2z",
    back: "M20 11H7.8l5.6-5.6L12 4l-8 8 8 8 1.4-1.4L7.8 13H20z",
    close: "M19 6.4 17.6 5 12 10.6 6.4 5 5 6.4 10.6 12 5 17.6 6.4 19 12 13.4 17.6 19 19 17.6 13.4 12z",
    expand: "M16.6 8.6 12 13.2 7.4 8.6 6 10l6 6 6-6z",
    collapse: "M12 8l-6 6 1.4 1.4 4.6-4.6 4.6 4.6L18 14z",
    columns: "M3 5v14h18V5zm5 12H5V7h3zm5 0h-3V7h3zm6 0h-4V7h4z",
    filter: "M10 18h4v-2h-4zM3 6v2h18V6zm3 7h12v-2H6z",
    open: "M19 19H5V5h7V3H5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-7h-2zM14 3v2h3.6l-9.8 9.8 1.4 1.4L19 6.4V10h2V3z",
    empty: "M20 6h-8l-2-2H4a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2zm0 12H4V8h16z",
    cpu: "M9 9h6v6H9zm-2 8h10V7H7zM9 2h2v3H9zm4 0h2v3h-2zM9 19h2v3H9zm4 0h2v3h-2zM2 9h3v2H2zm0 4h3v2H2zm17-4h3v2h-3zm0 4h3v2h-3z",
    memory: "M3 7h18v8H3zm2 2v4h2V9zm4 0v4h2V9zm4 0v4h2V9zm4 0v4h2V9zM5 16h2v2H5zm4 0h2v2H9zm4 0h2v2h-2zm4 0h2v2h-2z",
    storage: "M4 4h16v6H4zm0 10h16v6H4zm2-8v2h2V6zm0 10v2h2v-2z",
    cloud: "M19.4 10A7.5 7.5 0 0 0 5.4 8 6 6 0 0 0 6 20h13a5 5 0 0 0 .4-10z"
  };

  function icon(name, cls) {
    return s("svg", { viewBox: "0 0 24 24", "class": "kit-icon " + (cls || ""), "aria-hidden": "true" },
      s("path", { d: ICONS[name] || ICONS.info }));
  }

  // The "No data" illustration: an empty tray, drawn inline.
  function emptyIllustration() {
    return s("svg", { viewBox: "0 0 120 80", "class": "kit-empty-art", "aria-hidden": "true" },
      s("rect", { x: 10, y: 30, width: 100, height: 40, rx: 6, fill: "#e8eaed" }),
      s("path", { d: "M10 40h30l8 10h24l8-10h30", fill: "none", stroke: "#9aa0a6", "stroke-width": 3 }),
      s("circle", { cx: 60, cy: 16, r: 8, fill: "#dadce0" }));
  }

  function formatNumber(n) {
    return Number(n || 0).toLocaleString("en-US");
  }

  // Routes are "name" or "name/rest", with an optional "?query" part.
  function parseHash() {
    var raw = location.hash.replace(/^#\/?/, "");
    var q = raw.indexOf("?");
    var path = q < 0 ? raw : raw.slice(0, q);
    var params = new URLSearchParams(q < 0 ? "" : raw.slice(q + 1));
    var parts = path.split("/").map(function (p) {
      try { return decodeURIComponent(p); } catch (e) { return p; }
    });
    return { path: path, parts: parts, params: params };
  }

  function hashFor(parts, params) {
    var path = parts.map(encodeURIComponent).join("/");
    var q = params ? new URLSearchParams(params).toString() : "";
    return "#" + path + (q ? "?" + q : "");
  }

  // routes: {name: function (route) -> Node}; fallback names the route for "" and unknowns.
  function router(root, routes, fallback, onRoute) {
    function render() {
      var r = parseHash();
      var name = r.parts[0];
      if (!Object.prototype.hasOwnProperty.call(routes, name)) name = fallback;
      r.name = name;
      clear(root);
      append(root, [routes[name](r)]);
      if (onRoute) onRoute(r);
      window.scrollTo(0, 0);
    }
    window.addEventListener("hashchange", render);
    render();
    return { go: function (parts, params) { location.hash = hashFor(parts, params); } };
  }


  // A donut chart: sections [{label, value, color}], the centre number and a legend.
  // opts: {legend: false (none), percent: true (legend shows shares), centreText: text shown in
  // place of the number, centreNote: a node after the centre label (a footnote mark)}.
  function donut(sections, centre, centreLabel, opts) {
    opts = opts || {};
    var total = sections.reduce(function (a, x) { return a + (x.value || 0); }, 0);
    var r = 40, c = 2 * Math.PI * r, offset = 0;
    var svg = s("svg", { viewBox: "0 0 120 120", "class": "kit-donut", role: "img" },
      s("circle", { cx: 60, cy: 60, r: r, fill: "none", stroke: "#e8eaed", "stroke-width": 16 }));
    sections.forEach(function (x) {
      if (!x.value || !total) return;
      var len = (x.value / total) * c;
      var arc = s("circle", {
        cx: 60, cy: 60, r: r, fill: "none", stroke: x.color, "stroke-width": 16,
        "stroke-dasharray": len + " " + (c - len), "stroke-dashoffset": -offset,
        transform: "rotate(-90 60 60)"
      });
      arc.appendChild(s("title", { text: x.label + ": " + formatNumber(x.value) }));
      svg.appendChild(arc);
      offset += len;
    });
    svg.appendChild(s("text", { x: 60, y: 60, "text-anchor": "middle", "class": "kit-donut-value",
      text: opts.centreText !== undefined ? opts.centreText : formatNumber(centre) }));
    svg.appendChild(s("text", { x: 60, y: 76, "text-anchor": "middle", "class": "kit-donut-label" }, centreLabel || "",
      opts.centreNote ? s("tspan", { dy: -4, "class": "kit-donut-note", text: opts.centreNote }) : null));
    if (opts.legend === false) return h("div", { "class": "kit-chart" }, svg);
    return h("div", { "class": "kit-chart" }, svg, legend(sections.map(function (x) {
      var share = total ? Math.round(100 * (x.value || 0) / total) : 0;
      return { label: x.label + (opts.percent ? " " + share + "%" : " (" + formatNumber(x.value) + ")"), color: x.color };
    })));
  }

  function legend(items) {
    return h("ul", { "class": "kit-legend" }, items.map(function (x) {
      return h("li", null, h("span", { "class": "kit-swatch", style: "background:" + x.color }), x.label);
    }));
  }

  // Horizontal stacked bars: rows [{label, segments: [{label, value, color}], onLabel, valueText}],
  // each scaled to max (or the row's own total); valueText replaces the row's total.
  function stackedBars(rows, max, legendItems) {
    var list = h("div", { "class": "kit-bars" });
    rows.forEach(function (row) {
      var total = row.segments.reduce(function (a, x) { return a + (x.value || 0); }, 0);
      var scale = max || total || 1;
      var bar = h("div", { "class": "kit-bar-track" });
      row.segments.forEach(function (x) {
        if (!x.value) return;
        var seg = h("div", {
          "class": "kit-bar-seg", style: "width:" + (100 * x.value / scale) + "%;background:" + x.color,
          title: x.label + ": " + formatNumber(x.value)
        });
        bar.appendChild(seg);
      });
      var label = row.onLabel
        ? h("button", { type: "button", "class": "kit-bar-label kit-link", onclick: row.onLabel, text: row.label })
        : h("span", { "class": "kit-bar-label", text: row.label });
      list.appendChild(h("div", { "class": "kit-bar-row" }, label, bar,
        h("span", { "class": "kit-bar-total", text: row.valueText !== undefined ? row.valueText : formatNumber(total) })));
    });
    return h("div", { "class": "kit-chart kit-chart-bars" }, list, legendItems ? legend(legendItems) : null);
  }

  // Label and value pairs ([label, value] each; null entries are left out) as a list.
  function pairs(items, cls) {
    return h("dl", { "class": cls || "header-pairs" }, items.filter(Boolean).map(function (p) {
      return h("div", { "class": "pair" }, h("dt", { text: p[0] }),
        h("dd", { text: p[1] === undefined || p[1] === null ? "" : String(p[1]) }));
    }));
  }

  function chip(content, attrs) {
    var a = Object.assign({ "class": "kit-chip" }, attrs || {});
    if (a.onclick) { a.type = "button"; return h("button", a, content); }
    return h("span", a, content);
  }

  // A modal dialog; returns the close function.
  function dialog(title, body) {
    var previous = document.activeElement;
    var backdrop = h("div", { "class": "kit-backdrop" });
    function close() {
      document.removeEventListener("keydown", onKey);
      if (backdrop.parentNode) backdrop.parentNode.removeChild(backdrop);
      if (previous && previous.focus) previous.focus();
    }
    function onKey(e) { if (e.key === "Escape") close(); }
    var closeButton = h("button", { type: "button", "class": "kit-icon-button", "aria-label": "Close", onclick: close }, icon("close"));
    var box = h("div", { "class": "kit-dialog", role: "dialog", "aria-modal": "true" },
      h("div", { "class": "kit-dialog-head" }, h("h2", { text: title }), closeButton),
      h("div", { "class": "kit-dialog-body" }, body));
    backdrop.appendChild(box);
    backdrop.addEventListener("click", function (e) { if (e.target === backdrop) close(); });
    document.addEventListener("keydown", onKey);
    document.body.appendChild(backdrop);
    closeButton.focus();
    return close;
  }

  // Printing: a printed page shows every row of every table (the pager is for the screen). The
  // tables on the page redraw when printing starts and ends.
  var printing = false;
  var printRedraws = [];
  function setPrinting(on) {
    if (printing === on) return;
    printing = on;
    printRedraws = printRedraws.filter(function (t) { return t.root.isConnected; });
    printRedraws.forEach(function (t) { t.draw(); });
  }
  window.addEventListener("beforeprint", function () { setPrinting(true); });
  window.addEventListener("afterprint", function () { setPrinting(false); });
  if (window.matchMedia) {
    var printMedia = window.matchMedia("print");
    if (printMedia.addEventListener) {
      printMedia.addEventListener("change", function (e) { setPrinting(e.matches); });
    }
  }

  // A data table. columns: [{id, title, value(row) -> sortable/filterable text or number,
  // render(row) -> Node|text}]; options: {visible: [ids], filter: text, pageSizes: [10,20,50],
  // onColumns(ids), onFilter(text), empty: text, toolbar: false (no filter and column chooser),
  // paged: false (every row, no pager), limit: n (the first n rows on screen),
  // emptyRow: text (one table row instead of the empty art)}. Printed, a table shows every row.
  function dataTable(columns, rows, options) {
    options = options || {};
    var pageSizes = options.pageSizes || [10, 20, 50];
    var state = {
      visible: (options.visible || columns.map(function (c) { return c.id; })).slice(),
      filter: options.filter || "", sortBy: null, desc: false, page: 0, size: pageSizes[0]
    };
    var root = h("div", { "class": "kit-table" });
    var input = h("input", { type: "search", "class": "kit-filter", placeholder: "Filter table", "aria-label": "Filter table" });
    input.value = state.filter;
    input.addEventListener("input", function () {
      state.filter = input.value; state.page = 0; draw();
      if (options.onFilter) options.onFilter(state.filter);
    });
    var chooser = h("div", { "class": "kit-chooser", hidden: true });
    var chooserButton = h("button", { type: "button", "class": "kit-button", "aria-expanded": "false" }, icon("columns"), "Display options");
    chooserButton.addEventListener("click", function () {
      chooser.hidden = !chooser.hidden;
      chooserButton.setAttribute("aria-expanded", String(!chooser.hidden));
    });
    columns.forEach(function (c) {
      if (c.fixed) return;
      var box = h("input", { type: "checkbox" });
      box.checked = state.visible.indexOf(c.id) >= 0;
      box.addEventListener("change", function () {
        state.visible = columns.filter(function (x) {
          return x.fixed || (x.id === c.id ? box.checked : state.visible.indexOf(x.id) >= 0);
        }).map(function (x) { return x.id; });
        draw();
        if (options.onColumns) options.onColumns(state.visible.slice());
      });
      chooser.appendChild(h("label", { "class": "kit-chooser-item" }, box, c.title));
    });
    var body = h("div", { "class": "kit-table-body" });
    if (options.toolbar !== false) {
      root.appendChild(h("div", { "class": "kit-toolbar" }, h("span", { "class": "kit-filter-wrap" }, icon("filter"), input),
        h("span", { "class": "kit-chooser-wrap" }, chooserButton, chooser)));
    }
    root.appendChild(body);

    function text(c, row) {
      var v = c.value(row);
      return v === null || v === undefined ? "" : String(v);
    }
    function matching() {
      // Every column counts, shown or not, so a filter given from elsewhere still finds rows.
      var terms = state.filter.toLowerCase().split(/\s+/).filter(Boolean);
      // A limited table holds its first rows on screen (sorting orders those), all on paper.
      var base = options.limit && !printing ? rows.slice(0, options.limit) : rows;
      var out = base.filter(function (row) {
        if (!terms.length) return true;
        var hay = columns.map(function (c) { return text(c, row); }).join(" ").toLowerCase();
        return terms.every(function (t) { return hay.indexOf(t) >= 0; });
      });
      if (state.sortBy) {
        var col = columns.filter(function (c) { return c.id === state.sortBy; })[0];
        out = out.map(function (r, i) { return [r, i]; }).sort(function (a, b) {
          var x = col.value(a[0]), y = col.value(b[0]), d;
          if (typeof x === "number" && typeof y === "number") d = x - y;
          else d = String(x === undefined || x === null ? "" : x).localeCompare(String(y === undefined || y === null ? "" : y));
          if (state.desc) d = -d;
          return d || a[1] - b[1];
        }).map(function (p) { return p[0]; });
      }
      return out;
    }
    function draw() {
      clear(body);
      var shown = columns.filter(function (c) { return state.visible.indexOf(c.id) >= 0; });
      var all = matching();
      if (options.paged === false) state.size = Math.max(1, all.length);
      var pages = Math.max(1, Math.ceil(all.length / state.size));
      if (state.page >= pages) state.page = pages - 1;
      var slice = printing ? all : all.slice(state.page * state.size, (state.page + 1) * state.size);
      var head = h("tr", null, shown.map(function (c) {
        var mark = state.sortBy === c.id ? (state.desc ? " \u25BC" : " \u25B2") : "";
        return h("th", { scope: "col", "aria-sort": state.sortBy === c.id ? (state.desc ? "descending" : "ascending") : null },
          h("button", { type: "button", "class": "kit-sort", onclick: function () {
            if (state.sortBy === c.id) state.desc = !state.desc; else { state.sortBy = c.id; state.desc = false; }
            draw();
          } }, c.title + mark));
      }));
      var tbody = h("tbody");
      slice.forEach(function (row) {
        tbody.appendChild(h("tr", null, shown.map(function (c) {
          return h("td", null, c.render ? c.render(row) : text(c, row));
        })));
      });
      if (!all.length && options.emptyRow) {
        tbody.appendChild(h("tr", { "class": "kit-empty-row" }, h("td", { colspan: shown.length, text: options.emptyRow })));
      }
      body.appendChild(h("table", null, h("thead", null, head), tbody));
      if (!all.length && !options.emptyRow) {
        body.appendChild(h("div", { "class": "kit-empty" }, emptyIllustration(), h("p", { text: options.empty || "No data" })));
      }
      body.appendChild(h("p", { "class": "kit-count", text: "Showing " + slice.length + " of " + rows.length + " rows" }));
      if (options.paged === false) return;
      var sizeSelect = h("select", { "aria-label": "Rows per page" }, pageSizes.map(function (n) {
        var o = h("option", { value: n, text: n });
        if (n === state.size) o.selected = true;
        return o;
      }));
      sizeSelect.addEventListener("change", function () { state.size = Number(sizeSelect.value); state.page = 0; draw(); });
      var from = all.length ? state.page * state.size + 1 : 0;
      var to = Math.min(all.length, (state.page + 1) * state.size);
      body.appendChild(h("div", { "class": "kit-pager" }, "Rows per page: ", sizeSelect,
        h("span", { "class": "kit-range", text: from + " \u2013 " + to + " of " + all.length }),
        h("button", { type: "button", "class": "kit-button", disabled: state.page === 0, onclick: function () { state.page--; draw(); } }, "Previous"),
        h("button", { type: "button", "class": "kit-button", disabled: state.page >= pages - 1, onclick: function () { state.page++; draw(); } }, "Next")));
    }
    draw();
    printRedraws.push({ root: root, draw: draw });
    return root;
  }

  // A tree table: rows of {cells: [Node], children: [...]}, first column indented.
  function treeTable(titles, roots) {
    var tbody = h("tbody");
    function add(node, depth) {
      var first = h("td", { style: "padding-left:" + (8 + depth * 24) + "px" }, node.cells[0]);
      tbody.appendChild(h("tr", { "class": depth ? "kit-tree-child" : "kit-tree-root" }, first,
        node.cells.slice(1).map(function (c) { return h("td", null, c); })));
      (node.children || []).forEach(function (c) { add(c, depth + 1); });
    }
    roots.forEach(function (r) { add(r, 0); });
    return h("table", { "class": "kit-tree" },
      h("thead", null, h("tr", null, titles.map(function (t) { return h("th", { scope: "col", text: t }); }))), tbody);
  }

  return {
    h: h, s: s, clear: clear, icon: icon, formatNumber: formatNumber, parseHash: parseHash,
    hashFor: hashFor, router: router, donut: donut, legend: legend, stackedBars: stackedBars,
    pairs: pairs, chip: chip, dialog: dialog, dataTable: dataTable, treeTable: treeTable, emptyIllustration: emptyIllustration
  };
})();
