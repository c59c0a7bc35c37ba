"""The status page at / of the metrics listener: one self-contained HTML page (no external assets,
no build step) that draws /status every two seconds, with each bridge's latest values where it has
a layout; every value is set as text, never as markup."""
from __future__ import annotations

REFRESH_MS = 2000

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quarvel-gateway status</title>
<link rel="icon" href="data:,">
<style>
  :root { --ok: #1a7f37; --bad: #c62828; --warn: #9a6700; --line: #d0d7de; --dim: #57606a; }
  body { font: 15px/1.4 system-ui, sans-serif; margin: 0; padding: 12px; background: #f6f8fa; color: #1f2328; }
  header { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: baseline; margin-bottom: 12px; }
  h1 { font-size: 20px; margin: 0; }
  #summary { font-weight: 600; }
  #updated { color: var(--dim); font-size: 13px; }
  .banner { padding: 8px 12px; border-radius: 6px; margin-bottom: 12px; color: #fff; background: var(--bad); }
  .banner[hidden] { display: none; }
  #bridges { display: grid; grid-template-columns: repeat(auto-fill, minmax(290px, 1fr)); gap: 12px; }
  .card { background: #fff; border: 1px solid var(--line); border-left: 6px solid var(--bad); border-radius: 6px;
          padding: 10px 12px; }
  .card.up { border-left-color: var(--ok); }
  .card h2 { font-size: 17px; margin: 0 0 4px; display: flex; justify-content: space-between; gap: 8px; }
  .why { color: var(--bad); font-size: 13px; min-height: 1.2em; }
  .card.up .why { color: var(--ok); }
  dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 6px 0 0; font-size: 14px; }
  dt { color: var(--dim); }
  dd { margin: 0; font-variant-numeric: tabular-nums; }
  .state-connected { color: var(--ok); }
  .state-reconnecting, .state-closed, .state-stopped, .state-none { color: var(--bad); }
  svg.spark { width: 100%; height: 40px; display: block; margin-top: 6px; background: #f6f8fa; border-radius: 4px; }
  svg.spark polyline { fill: none; stroke: #0969da; stroke-width: 1.5; vector-effect: non-scaling-stroke; }
  .sparklabel { color: var(--dim); font-size: 12px; }
  #store { margin-top: 12px; }
  table.values { width: 100%; border-collapse: collapse; margin-top: 6px; font-size: 14px; table-layout: fixed; }
  table.values[hidden] { display: none; }
  table.values caption { text-align: left; color: var(--dim); font-size: 12px; }
  table.values th { text-align: left; font-weight: normal; color: var(--dim); width: 40%; overflow-wrap: anywhere; }
  table.values td { font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
  table.values td.invalid { color: var(--warn); }
</style>
</head>
<body>
<header>
  <h1>quarvel-gateway</h1>
  <span id="summary">loading...</span>
  <span id="updated"></span>
</header>
<div id="unreachable" class="banner" hidden>The gateway does not answer: the values below are the last it gave.</div>
<div id="refused" class="banner" hidden></div>
<main id="bridges"></main>
<section id="store" class="card" hidden>
  <h2><span>Store <span id="store-stream"></span></span><span id="store-state"></span></h2>
  <div class="why" id="store-problem"></div>
  <dl>
    <dt>pending</dt><dd id="store-pending"></dd>
    <dt>messages</dt><dd id="store-messages"></dd>
    <dt>dropped</dt><dd id="store-dropped"></dd>
  </dl>
</section>
<script>
"use strict";
const REFRESH_MS = @REFRESH_MS@;
const cards = new Map();

function text(value, digits) {
  if (value === null || value === undefined) return "-";
  if (typeof value === "number" && digits !== undefined) return value.toFixed(digits);
  return String(value);
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return "no sample yet";
  if (seconds < 1) return "just now";
  if (seconds < 120) return seconds.toFixed(1) + " s ago";
  if (seconds < 7200) return (seconds / 60).toFixed(0) + " min ago";
  return (seconds / 3600).toFixed(1) + " h ago";
}

function element(tag, attributes, parent) {
  const made = tag === "svg" || tag === "polyline"
    ? document.createElementNS("http://www.w3.org/2000/svg", tag) : document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) made.setAttribute(key, value);
  if (parent) parent.appendChild(made);
  return made;
}

function card(name) {
  if (cards.has(name)) return cards.get(name);
  const root = element("article", {"class": "card", "data-bridge": name});
  const title = element("h2", {}, root);
  element("span", {"class": "name"}, title).textContent = name;
  const rate = element("span", {"class": "rate"}, title);
  const why = element("div", {"class": "why"}, root);
  const list = element("dl", {}, root);
  const fields = {};
  for (const [key, label] of [["plc", "PLC"], ["nats", "NATS"], ["age", "last sample"],
                              ["received", "received"], ["refused", "refused"], ["reconnects", "reconnects"],
                              ["restarts", "restarts"]]) {
    element("dt", {}, list).textContent = label;
    fields[key] = element("dd", {"class": "field-" + key}, list);
  }
  const spark = element("svg", {"class": "spark", "viewBox": "0 0 60 40", "preserveAspectRatio": "none"}, root);
  const line = element("polyline", {"points": ""}, spark);
  const sparkLabel = element("div", {"class": "sparklabel"}, root);
  const values = element("table", {"class": "values", "hidden": ""}, root);
  const valuesLabel = element("caption", {}, values);
  const valuesBody = element("tbody", {}, values);
  const made = {root, rate, why, fields, line, sparkLabel, values, valuesLabel, valuesBody};
  cards.set(name, made);
  return made;
}

function draw(made, bridge) {
  made.root.classList.toggle("up", bridge.up);
  made.why.textContent = bridge.up ? "up" : bridge.why;
  made.rate.textContent = bridge.rate_per_s === null ? "" : bridge.rate_per_s.toFixed(1) + "/s";
  for (const side of ["plc", "nats"]) {
    made.fields[side].textContent = bridge[side];
    made.fields[side].className = "field-" + side + " state-" + bridge[side];
  }
  made.fields.age.textContent = age(bridge.last_sample_age_s);
  made.fields.received.textContent = text(bridge.received);
  made.fields.refused.textContent = text(bridge.refused);
  made.fields.reconnects.textContent = text(bridge.reconnects);
  made.fields.restarts.textContent = text(bridge.restarts);
  const steps = bridge.rate_steps;
  const top = Math.max(1, ...steps);
  const start = 60 - steps.length;  // the newest step at the right edge
  // each 10 s step as a level from its start to its end, so that even the first one shows
  made.line.setAttribute("points", steps.map((r, i) => {
    const y = (38 - 36 * r / top).toFixed(2);
    return (start + i) + "," + y + " " + (start + i + 1) + "," + y;
  }).join(" "));
  const seconds = steps.length * 10;
  const span = seconds < 60 ? seconds + " s" : Math.round(seconds / 60) + " min";
  made.sparkLabel.textContent = steps.length
    ? "samples/s, last " + span + " (max " + top.toFixed(1) + ")"
    : "samples/s: no reading yet";
  drawValues(made, bridge.values === undefined ? null : bridge.values);
}

function valueText(value) {
  if (value === null || value === undefined) return "-";
  if (typeof value === "string") return JSON.stringify(value);
  return Array.isArray(value) ? JSON.stringify(value) : String(value);
}

// The values the bridge published last, a row per field (name, value and unit) in the layout's order.
function drawValues(made, values) {
  made.values.hidden = values === null;
  if (values === null) return;
  made.valuesLabel.textContent = values.time === null ? "values: none published yet"
    : values.too_large ? "values of sample " + values.sequence + ": too large to show here (" + values.too_large
      + " bytes)"
    : "values of sample " + values.sequence + ", " + age(values.age_s);
  while (made.valuesBody.rows.length > values.fields.length) made.valuesBody.deleteRow(-1);
  values.fields.forEach((field, i) => {
    const row = made.valuesBody.rows[i] || made.valuesBody.insertRow();
    if (row.cells.length === 0) { row.appendChild(document.createElement("th")); row.insertCell(); }
    row.dataset.field = field.name;
    row.cells[0].textContent = field.name;
    const missing = values.missing.includes(field.name);
    const unit = field.unit && field.value !== null ? " " + field.unit : "";
    const shown = missing ? "missing" : valueText(field.value) + unit;
    row.cells[1].textContent = shown;
    row.cells[1].className = missing || values.invalid.includes(field.name) ? "invalid" : "";
  });
}

function show(status) {
  const names = new Set(status.bridges.map(b => b.name));
  for (const [name, made] of cards) if (!names.has(name)) { made.root.remove(); cards.delete(name); }
  const main = document.getElementById("bridges");
  for (const bridge of status.bridges) {
    const made = card(bridge.name);
    draw(made, bridge);
    main.appendChild(made.root);  // in the document's order
  }
  const up = status.bridges.filter(b => b.up).length;
  document.getElementById("summary").textContent = up + " of " + status.bridges.length + " bridges up";
  document.getElementById("updated").textContent = "updated " + new Date(status.time * 1000).toLocaleTimeString();
  const refused = document.getElementById("refused");
  refused.hidden = !status.file.refused;
  refused.textContent = status.file.refused
    ? "The plant file on disk was refused at the last re-read; the running bridges are kept, a restart would fail: "
      + status.file.problems.join("; ") : "";
  const store = document.getElementById("store");
  store.hidden = status.store === null;
  if (status.store) {
    store.classList.toggle("up", status.store.up);
    document.getElementById("store-stream").textContent = status.store.stream;
    document.getElementById("store-state").textContent = status.store.up ? "answers" : "does not answer";
    document.getElementById("store-problem").textContent = status.store.problem || "";
    document.getElementById("store-pending").textContent = text(status.store.pending);
    document.getElementById("store-messages").textContent = text(status.store.messages);
    document.getElementById("store-dropped").textContent = text(status.store.dropped);
  }
}

async function refresh() {
  try {
    const reply = await fetch("/status", {cache: "no-store"});
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    show(await reply.json());
    document.getElementById("unreachable").hidden = true;
  } catch (error) {
    document.getElementById("unreachable").hidden = false;
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}
refresh();
</script>
</body>
</html>
""".replace("@REFRESH_MS@", str(REFRESH_MS))
