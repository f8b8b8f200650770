// The full assessment report: dashboard, VM table and per-VM detail, drawn from reportData.
(function () {
  var h = Kit.h;
  var data = reportData;
  var enc = data.encoding;
  var DOCS = "https://docs.velmora.example/trevanta/";
  var OS_COLORS = { linux: "#1a73e8", windows: "#12b5cb", other: "#9aa0a6" };
  var FIT_COLORS = ["#1e8e3e", "#f9ab00", "#d93025", "#9aa0a6"];
  var FIT_LABELS = ["Fit", "Fit, requires effort", "No fit", "Insufficient Data"];
  var GROUP_LABELS = { containerize: "Containerize", selk: "Shift | Selkar VM", hvx: "Shift | Halvex VM", wyn: "Shift | Wyndra" };
  var SCORE_ICONS = ["checkCircle", "checkCircle", "warning", "warning", "warning", "block", "help", "info"];
  var SCORE_CLASSES = ["good", "good", "effort", "effort", "effort", "bad", "unknown", "unknown"];

  var rulesByID = {};
  (enc.rules || []).forEach(function (r) { rulesByID[r.id] = r; });
  var vms = data.assessment.assets || [];
  var ruleResults = data.assessment.ruleResults || {};

  function journeyName(code) {
    var j = enc.journeys[code];
    return j ? j.name : "";
  }
  function scoreText(score) { return enc.scores[score] || ""; }
  function mapText(map, v) {
    return v === undefined || v === null || !map ? "" : (map[String(v)] || "");
  }
  function scoreBadge(score) {
    return h("span", { "class": "score score-" + SCORE_CLASSES[score] }, Kit.icon(SCORE_ICONS[score] || "info"), scoreText(score));
  }
  function descendants(asset, out) {
    (asset.children || []).forEach(function (c) { out.push(c); descendants(c, out); });
    return out;
  }
  function shortName(name) {
    var s = String(name || "");
    var i = s.lastIndexOf("/");
    return i < 0 ? s : s.slice(i + 1);
  }
  function reportDate(text) {
    var d = new Date(text);
    if (isNaN(d.getTime())) return String(text || "");
    return d.toLocaleString("en-US", { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit", second: "2-digit", hour12: true });
  }
  function link(href, text) {
    return h("a", { href: href, target: "_blank", rel: "noopener noreferrer" }, text);
  }

  // The frame every route shares.
  var app = document.getElementById("app");
  var header = data.header || {};
  var pairs = Kit.pairs([
    header.generatedBy ? ["Prepared by", header.generatedBy] : null,
    ["Report date", reportDate(header.reportDate)],
    ["Trevanta discovery client version", header.fitAssessmentToolVersion || ""],
    ["Analysis scope:", header.analysisScope || ""]
  ]);
  var tabDashboard = h("a", { href: "#dashboard", "class": "tab", text: "Dashboard" });
  var tabAssessment = h("a", { href: "#assessment", "class": "tab", text: "Assessment" });
  var view = h("main", { "class": "view" });
  app.appendChild(h("header", { "class": "titlebar" }, h("h1", { text: "Velmora Cloud Platform - Offline Assessment Report" })));
  app.appendChild(pairs);
  app.appendChild(h("nav", { "class": "tabs", "aria-label": "Report sections" }, tabDashboard, tabAssessment));
  app.appendChild(view);

  function card(title, body) {
    return h("section", { "class": "card" }, h("h3", { text: title }), body);
  }

  function dashboardView() {
    var d = data.dashboard;
    var more = h("div", { "class": "intro-more", hidden: true },
      h("dl", { "class": "journey-list" }, enc.journeys.map(function (j) {
        return [h("dt", { text: j.name }), h("dd", { text: j.description })];
      })));
    var toggle = h("button", { type: "button", "class": "kit-link kit-toggle", text: "Show more" });
    toggle.addEventListener("click", function () {
      more.hidden = !more.hidden;
      toggle.textContent = more.hidden ? "Show more" : "Show less";
    });
    var intro = h("section", { "class": "intro" },
      h("p", null, "This report shows how the discovered virtual machines and the software found on them fit each migration journey: ",
        "shifting a VM as it is, or moving its applications into containers."),
      more, toggle,
      h("p", null, "Learn more: ", link(DOCS + "containerization-guide", "Containerization guide"), " \u00B7 ",
        link(DOCS + "discovery-client-cli", "Discovery client command-line overview")));
    var os = d.os || {};
    var osCard = card("OS breakdown", Kit.donut([
      { label: enc.osType["0"] || "Linux", value: os.linux, color: OS_COLORS.linux },
      { label: enc.osType["1"] || "Windows", value: os.windows, color: OS_COLORS.windows },
      { label: enc.osType["2"] || "Other", value: os.other, color: OS_COLORS.other }
    ], d.vms, "VMs"));
    var groups = card("Primary journeys per OS", Kit.stackedBars((d.journeyGroupsOsBreakdown || []).map(function (g) {
      var label = Object.prototype.hasOwnProperty.call(GROUP_LABELS, g.journeyGroup) ? GROUP_LABELS[g.journeyGroup] : "";
      return {
        label: label,
        segments: [
          { label: enc.osType["0"], value: g.os.linux, color: OS_COLORS.linux },
          { label: enc.osType["1"], value: g.os.windows, color: OS_COLORS.windows },
          { label: enc.osType["2"], value: g.os.other, color: OS_COLORS.other }
        ]
      };
    }), d.vms, [
      { label: enc.osType["0"], color: OS_COLORS.linux },
      { label: enc.osType["1"], color: OS_COLORS.windows },
      { label: enc.osType["2"], color: OS_COLORS.other }
    ]));
    var fits = card("Journeys fit breakdown", Kit.stackedBars((d.journeysFitBreakdown || []).map(function (j) {
      var name = journeyName(j.journey);
      return {
        label: name,
        onLabel: function () { location.hash = Kit.hashFor(["assessment"], { filter: name }); },
        segments: j.fitScoreCounter.map(function (n, i) { return { label: FIT_LABELS[i], value: n, color: FIT_COLORS[i] }; })
      };
    }), d.vms, FIT_LABELS.map(function (l, i) { return { label: l, color: FIT_COLORS[i] }; })));
    return h("div", null, intro, h("h2", { text: "Executive summary" }), h("div", { "class": "cards" }, osCard, groups, fits));
  }

  function yesNo(v) { return v ? "Yes" : "No"; }
  function chips(texts) {
    return h("span", { "class": "chips" }, texts.map(function (t) { return Kit.chip(t); }));
  }
  function componentJourneys(vm) {
    var seen = {}, out = [];
    descendants(vm, []).forEach(function (c) {
      (c.fitJourneys || []).forEach(function (code) {
        if (!seen[code]) { seen[code] = true; out.push(journeyName(code)); }
      });
    });
    return out;
  }

  var DEFAULT_COLUMNS = ["name", "shiftable", "containerizable", "appComponents", "osType", "cpu", "memoryMiB", "storageGiB"];
  function vmColumns(currentColumns) {
    function attr(vm) { return vm.attributes || {}; }
    return [
      { id: "id", title: "VM ID", value: function (vm) { return vm.id; } },
      { id: "name", title: "Name", value: function (vm) { return vm.name; }, render: function (vm) {
        return h("a", { href: Kit.hashFor(["assets", vm.id], { column: currentColumns() }), text: vm.name || vm.id });
      } },
      { id: "shiftable", title: "Fit for Shift", value: function (vm) { return yesNo(attr(vm).shiftable); } },
      { id: "containerizable", title: "Fit for Containerization", value: function (vm) { return yesNo(attr(vm).containerizable); } },
      { id: "fitJourneys", title: "Fit Journeys", value: function (vm) { return (vm.fitJourneys || []).map(journeyName).join(" "); },
        render: function (vm) { return chips((vm.fitJourneys || []).map(journeyName)); } },
      { id: "componentFitJourneys", title: "Component Fit Journeys", value: function (vm) { return componentJourneys(vm).join(" "); },
        render: function (vm) { return chips(componentJourneys(vm)); } },
      { id: "appComponents", title: "App Components", value: function (vm) { return (attr(vm).appComponents || []).join(" "); },
        render: function (vm) { return chips(attr(vm).appComponents || []); } },
      { id: "componentsCount", title: "Components Count", value: function (vm) { return attr(vm).componentsCount || 0; } },
      { id: "osType", title: "OS Type", value: function (vm) { return mapText(enc.osType, attr(vm).osType); } },
      { id: "os", title: "OS", value: function (vm) { return attr(vm).os || ""; } },
      { id: "cpu", title: "CPU", value: function (vm) { return attr(vm).cpu || 0; } },
      { id: "memoryMiB", title: "Memory (MiB)", value: function (vm) { return attr(vm).memoryMiB || 0; } },
      { id: "storageGiB", title: "Storage (GiB)", value: function (vm) { return attr(vm).storageGiB || 0; } },
      { id: "platformName", title: "Platform Name", value: function (vm) { return attr(vm).platformName || ""; } },
      { id: "platformType", title: "Platform Type", value: function (vm) { return mapText(enc.platform, attr(vm).platformType); } },
      { id: "state", title: "State", value: function (vm) { return mapText(enc.state, attr(vm).state); } }
    ];
  }

  function assessmentView(route) {
    var sum = data.assessment.summary || {};
    var asked = route.params.getAll("column");
    var visible = asked.length ? asked : DEFAULT_COLUMNS.slice();
    var filter = route.params.get("filter") || "";
    function keepInHash() {
      var params = new URLSearchParams();
      if (filter) params.set("filter", filter);
      visible.forEach(function (c) { params.append("column", c); });
      var q = params.toString();
      history.replaceState(null, "", "#assessment" + (q ? "?" + q : ""));
    }
    var columns = vmColumns(function () { return visible; });
    var table = Kit.dataTable(columns, vms, {
      visible: visible, filter: filter,
      onColumns: function (ids) { visible = ids; keepInHash(); },
      onFilter: function (text) { filter = text; keepInHash(); }
    });
    function scoreCard(label, value) {
      return h("section", { "class": "card score-card" }, h("h3", { text: label }), h("p", { "class": "big", text: Kit.formatNumber(value) }));
    }
    return h("div", null,
      h("div", { "class": "cards" }, scoreCard("Discovered VMs", sum.vms), scoreCard("vCPU", sum.cpu),
        scoreCard("Memory (MiB)", sum.memoryMiB), scoreCard("Storage (GiB)", sum.storageGiB)),
      h("h2", { text: "virtual machines" }), table);
  }

  function findVM(id) {
    for (var i = 0; i < vms.length; i++) if (vms[i].id === id) return vms[i];
    return null;
  }

  function details(items) { return Kit.pairs(items, "details"); }

  function ruleTable(results) {
    var tbody = h("tbody");
    results.forEach(function (r) {
      var rule = rulesByID[r.ruleID] || {};
      var failed = r.ruleFitScore === 7;
      var evidence = h("tr", { "class": "evidence", hidden: true },
        h("td", { colspan: 6 }, h("ol", null, (r.evidence || []).map(function (line) { return h("li", { text: line }); }))));
      var toggle = h("button", { type: "button", "class": "kit-icon-button", "aria-label": "Show evidence", "aria-expanded": "false" }, Kit.icon("expand"));
      toggle.addEventListener("click", function () {
        evidence.hidden = !evidence.hidden;
        toggle.setAttribute("aria-expanded", String(!evidence.hidden));
        Kit.clear(toggle).appendChild(Kit.icon(evidence.hidden ? "expand" : "collapse"));
      });
      tbody.appendChild(h("tr", null,
        h("td", null, toggle),
        h("td", null, link(DOCS + "fit-assessment-rules#" + encodeURIComponent(r.ruleID), r.ruleID)),
        h("td", { text: rule.name || "" }),
        h("td", null, failed ? "" : scoreBadge(r.ruleFitScore)),
        h("td", { text: failed ? "" : (rule.recommendation || "") }),
        h("td", { text: failed ? "Failed to evaluate rule. Expand to see details." : (rule.summary || "") })));
      tbody.appendChild(evidence);
    });
    return h("table", { "class": "rules" }, h("thead", null, h("tr", null,
      ["", "Rule ID", "Name", "Fit Score", "Recommendation", "Summary"].map(function (t) { return h("th", { scope: "col", text: t }); }))), tbody);
  }

  function openJourney(asset, code, jr) {
    var a = asset.attributes || {};
    var body = [h("p", { "class": "subtitle", text: (asset.name || asset.id) + " assessment" })];
    if (asset.assetType !== "VM") {
      var items = [["ID", asset.id], ["Name", asset.name], ["Asset type", asset.assetType]];
      if (a.path) items.push(["Path", a.path]);
      if (a.vrsn) items.push(["Version", a.vrsn]);
      if (a.running !== undefined) items.push(["Running", yesNo(a.running)]);
      body.push(h("h3", { text: "Application component details" }), details(items));
    }
    body.push(h("h3", { text: "Fit Score" }), h("p", null, scoreBadge(jr.fitScore)));
    body.push(jr.results && jr.results.length ? ruleTable(jr.results)
      : h("p", { "class": "all-good" }, Kit.icon("checkCircle", "good"), "All good no finding detected"));
    Kit.dialog(journeyName(code), body);
  }

  function journeyChips(asset) {
    var byJourney = ruleResults[asset.id] || {};
    return h("span", { "class": "chips" }, Object.keys(byJourney).map(function (code) {
      var jr = byJourney[code];
      return Kit.chip([Kit.icon(SCORE_ICONS[jr.fitScore] || "info", "score-" + SCORE_CLASSES[jr.fitScore]),
        journeyName(Number(code)) + ": " + scoreText(jr.fitScore)],
      { onclick: function () { openJourney(asset, Number(code), jr); } });
    }));
  }

  function treeNode(asset) {
    return {
      cells: [(asset.assetType || "") + " " + shortName(asset.name), journeyChips(asset)],
      children: (asset.children || []).map(treeNode)
    };
  }

  function vmView(route) {
    var id = route.parts.slice(1).join("/");
    var columns = route.params.getAll("column");
    var backParams = new URLSearchParams();
    columns.forEach(function (c) { backParams.append("column", c); });
    var back = h("a", { "class": "kit-button back", href: "#assessment" + (columns.length ? "?" + backParams.toString() : "") }, Kit.icon("back"), "Back");
    var vm = findVM(id);
    if (!vm) return h("div", null, back, h("div", { "class": "kit-empty" }, Kit.emptyIllustration(), h("p", { text: "No data" })));
    var a = vm.attributes || {};
    return h("div", null, back, h("h2", { "class": "vm-name", text: vm.name || vm.id }),
      h("section", { "class": "card" }, h("h3", { text: "VM detailed assessment" }), details([
        ["ID", vm.id], ["OS", a.os || ""], ["OS type", mapText(enc.osType, a.osType)],
        ["Cores count", a.cpu || 0], ["Memory (MiB)", Kit.formatNumber(a.memoryMiB)],
        ["Storage (GiB)", Kit.formatNumber(a.storageGiB)], ["Platform type", mapText(enc.platform, a.platformType)],
        ["Platform name", a.platformName || ""], ["State", mapText(enc.state, a.state)],
        ["Collection types", (a.collections || []).map(function (c) { return mapText(enc.collectionTypes, c); }).join(", ")]
      ])),
      Kit.treeTable(["Asset", "Journeys"], [treeNode(vm)]),
      h("section", { "class": "legend" }, h("h3", { text: "Legend:" }),
        h("ul", null, enc.scores.map(function (t, i) { return h("li", null, scoreBadge(i)); }))));
  }

  Kit.router(view, { dashboard: dashboardView, assessment: assessmentView, assets: vmView }, "dashboard", function (r) {
    tabDashboard.classList.toggle("active", r.name === "dashboard");
    tabAssessment.classList.toggle("active", r.name !== "dashboard");
  });
})();
