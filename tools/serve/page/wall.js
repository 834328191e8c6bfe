"use strict";
// The wall: every camera a tile of a grid that fills the window (1, 2x2,
// 3x3, 4x4, ...). A tile fetches one snapshot after another at its own
// width (?width, ?after), so any number of tiles shares the browser's few
// connections to the server; the full-window view of one camera plays its
// MJPEG stream. /status.json, polled each second, gives the overlays.
const tiles = Array.from(document.querySelectorAll("#wall .camera"));
const wall = document.getElementById("wall");
const single = document.getElementById("single");
const columns = Math.max(1, Math.ceil(Math.sqrt(tiles.length)));
wall.style.gridTemplateColumns = "repeat(" + columns + ", minmax(0, 1fr))";
wall.style.gridTemplateRows = "repeat(" + Math.max(1, Math.ceil(tiles.length / columns)) +
                              ", minmax(0, 1fr))";
// Many small tiles need fewer pictures a second than one large one.
const tileFps = tiles.length > 4 ? 8 : 25;
const status = new Map(); // id -> the camera's latest status
const rates = new Map();  // id -> {bytes, at, kbits}
let shown = null;         // id of the full-window camera, or null
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const path = id => "/camera/" + encodeURIComponent(id) + "/";

// A camera with a recording but no feed: its newest recorded picture, again
// every few seconds (a recording being written grows).
async function feedRecordedTile(tile) {
  const img = tile.querySelector("img");
  for (;;) {
    if (shown === null) {
      try {
        const response = await fetch(path(tile.dataset.id) + "at.jpg?time=" +
                                     encodeURIComponent(isoOf(serverTime)), {cache: "no-store"});
        if (response.ok) {
          const time = response.headers.get("X-Picture-Time");
          const url = URL.createObjectURL(await response.blob());
          await new Promise(resolve => { img.onload = img.onerror = resolve; img.src = url; });
          if (img.dataset.url) URL.revokeObjectURL(img.dataset.url);
          img.dataset.url = url;
          set(tile, "time", "recorded " + fullTime(time));
        } else {
          set(tile, "time", "no recorded picture: " + (await response.text()).trim());
        }
      } catch (e) {}
    }
    await sleep(5000);
  }
}

async function feedTile(tile) {
  if (tile.classList.contains("recorded-only")) return feedRecordedTile(tile);
  const img = tile.querySelector("img");
  let after = 0;
  for (;;) {
    const camera = status.get(tile.dataset.id);
    if (shown !== null || (camera && !camera.online)) { await sleep(500); continue; }
    const started = performance.now();
    const width = Math.max(16, Math.min(8192, Math.round(tile.clientWidth * devicePixelRatio)));
    try {
      const response = await fetch(path(tile.dataset.id) + "snapshot.jpg?width=" + width +
                                   "&after=" + after, {cache: "no-store"});
      if (!response.ok) { await sleep(1000); continue; }
      after = Number(response.headers.get("X-Picture-Sequence")) || after;
      const url = URL.createObjectURL(await response.blob());
      await new Promise(resolve => { img.onload = img.onerror = resolve; img.src = url; });
      if (img.dataset.url) URL.revokeObjectURL(img.dataset.url);
      img.dataset.url = url;
    } catch (e) {
      await sleep(1000);
    }
    await sleep(Math.max(0, 1000 / tileFps - (performance.now() - started)));
  }
}
for (const tile of tiles) feedTile(tile);

// Every time on the page is UTC and says so, whatever the browser's zone:
// the server's log and status.json give UTC, so a time read here is the one
// found there. Durations are reckoned on the server's clock too (its time
// in the latest status), not on the browser's, which may be set otherwise.
let serverTime = Date.now();
function clock(iso) { // "03:00:00 UTC"
  return new Date(iso).toISOString().slice(11, 19) + " UTC";
}
function fullTime(iso) { // "2026-12-25 03:00:00.670 UTC"
  const t = new Date(iso).toISOString();
  return t.slice(0, 10) + " " + t.slice(11, 23) + " UTC";
}
function isoOf(ms) { // "2026-12-25T03:00:00.670Z", as status.json gives times
  return new Date(ms).toISOString();
}
function duration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.round(s / 60) + " min";
  if (s < 86400) return (s / 3600).toFixed(1) + " h";
  return (s / 86400).toFixed(1) + " days";
}
function offlineText(camera) {
  const since = camera.offline_since;
  let text = "offline";
  if (since) text += " since " + clock(since) + " (" + duration(serverTime - Date.parse(since)) + ")";
  // A stale camera's reason gives its age, which "since" says already; its
  // capture goes on, and the reason is that no picture comes.
  const reason = camera.stale ? "the camera stopped sending pictures" : camera.reason;
  if (reason) text += ": " + reason;
  if (camera.retry_in_ms !== null) text += "; next try in " + duration(camera.retry_in_ms);
  return text;
}
function set(root, name, text) {
  const cell = root.querySelector("." + name);
  if (cell && cell.textContent !== text) cell.textContent = text;
}
function kbits(camera) {
  const rate = rates.get(camera.id);
  return rate && rate.kbits !== null ? rate.kbits.toFixed(0) + " kbit/s" : "";
}
function paintTile(tile, camera) {
  tile.classList.toggle("is-online", camera.online);
  tile.classList.toggle("is-offline", !camera.online);
  set(tile, "rate", camera.online ? camera.fps.toFixed(1) + " fps" +
      (kbits(camera) ? " \u00b7 " + kbits(camera) : "") : "");
  set(tile, "time", camera.last_picture_time === null ? "no picture yet" :
      clock(camera.last_picture_time) + " \u00b7 " + camera.width + "\u00d7" + camera.height);
  set(tile, "offline", camera.online ? "" : offlineText(camera));
}
function paintSingle(camera) {
  set(single, "title", camera.name);
  set(single, "where", camera.id + " \u00b7 " + camera.address);
  set(single, "state", camera.online ? "online" : offlineText(camera));
  set(single, "last_picture_time", camera.last_picture_time === null ? "-" :
      fullTime(camera.last_picture_time) + " (" + duration(camera.last_picture_age_ms) + " ago)");
  set(single, "size", camera.width + " \u00d7 " + camera.height);
  set(single, "fps", camera.fps.toFixed(1));
  set(single, "kbits", kbits(camera) || "-");
  for (const name of ["frames_received", "frames_delivered", "frames_dropped",
                      "capture_frames_dropped", "decoding_errors", "network_errors",
                      "reconnects", "network_bytes_received", "pixel_bytes_received",
                      "stream_clients"])
    set(single, name, camera[name] === null ? "-" : String(camera[name]));
  set(single, "ctx", camera.ctx === "" ? "-" : camera.ctx.trim());
}
function paint(camera) {
  const tile = tiles.find(t => t.dataset.id === camera.id);
  if (tile) paintTile(tile, camera);
  if (shown === camera.id) {
    paintTile(single.querySelector(".camera"), camera);
    paintSingle(camera);
  }
}

// The cameras this page was made for; the server's set changes when it
// reads its camera file again. Then the page is loaded anew, unless one
// camera that is still there is shown full-window (until "all cameras").
const tileIds = tiles.map(t => t.dataset.id).join("\n");
// The ids status.json gives: the cameras, then those only recorded.
function idsOf(body) {
  const ids = body.cameras.map(c => c.id);
  for (const id of body.recorded || []) if (!ids.includes(id)) ids.push(id);
  return ids;
}
let camerasChanged = false;

function route() {
  const match = /^#camera=(.+)$/.exec(location.hash);
  const id = match ? decodeURIComponent(match[1]) : null;
  const tile = tiles.find(t => t.dataset.id === id);
  if (camerasChanged && !tile) { location.reload(); return; }
  const view = single.querySelector(".view");
  playback.leave();
  view.textContent = "";
  shown = tile ? id : null;
  document.body.classList.toggle("single", shown !== null);
  document.getElementById("back").hidden = shown === null;
  if (shown === null) return;
  const big = tile.cloneNode(true);
  big.removeAttribute("href");
  const img = big.querySelector("img");
  img.removeAttribute("data-url");
  const recorded = document.createElement("img");
  recorded.className = "recorded";
  recorded.alt = "recorded picture";
  big.appendChild(recorded);
  view.appendChild(big);
  playback.enter(id, big, tile.dataset.recorded === "1");
  if (tile.classList.contains("recorded-only")) {
    img.removeAttribute("src");
    playback.seek(serverTime);
    return;
  }
  // The stream of a camera offline for long answers 503; the status poll
  // opens it again when the camera is back.
  img.onerror = () => setTimeout(() => {
    if (shown === id && status.get(id) && status.get(id).online) img.src = streamUrl(id);
  }, 2000);
  img.src = streamUrl(id);
  for (const [name, file] of [["stream", "stream.mjpeg"], ["snapshot", "snapshot.jpg"],
                              ["status", "status.json"]])
    single.querySelector("a." + name).href = path(id) + file;
  if (status.has(id)) paint(status.get(id));
}
function streamUrl(id) {
  return path(id) + "stream.mjpeg?t=" + Date.now();
}
// Playback of a camera's recording in the full-window view: a timeline of
// the recorded spans (gaps left empty) and the activity over the last hour,
// day or week (every time UTC), a click or drag shows the picture of that
// time (at.jpg), play (playback.mjpeg read part by part, so each picture's
// time is known), pause, step to the next recorded frame, back to live.
const playback = (() => {
  const panel = single.querySelector(".playback");
  const canvas = panel.querySelector("canvas.timeline");
  const label = panel.querySelector(".playback-time");
  let id = null, big = null;
  let range = 86400000;    // the timeline's length in ms
  let recordings = null;   // the latest recordings.json of the timeline
  let current = null;      // the time of the picture shown (ms), null: live
  let wanted = null;       // a seek waiting for the one in flight
  let seeking = false;
  let playing = null;      // AbortController of the playback being read
  let refresher = null;

  function enter(camera, element, hasRecording) {
    id = camera;
    big = element;
    panel.hidden = !hasRecording;
    current = null;
    showLive();
    if (!hasRecording) return;
    load();
    refresher = setInterval(load, 10000);
  }
  function leave() {
    stop();
    if (refresher) clearInterval(refresher);
    refresher = null;
    id = null;
    panel.hidden = true;
  }
  function showLive() {
    if (big) big.classList.remove("playing-back");
    label.textContent = "live";
    delete label.dataset.time;
    current = null;
    draw();
  }
  function show(blob, time) {
    const img = big.querySelector("img.recorded");
    const url = URL.createObjectURL(blob);
    img.onload = () => {
      if (img.dataset.url && img.dataset.url !== url) URL.revokeObjectURL(img.dataset.url);
      img.dataset.url = url;
    };
    img.src = url;
    big.classList.add("playing-back");
    current = Date.parse(time);
    label.textContent = "recorded " + fullTime(time);
    label.dataset.time = time;
    draw();
  }

  async function load() {
    if (id === null) return;
    const camera = id;
    // The end on a whole minute ahead of now: the timeline moves under the
    // pointer once a minute, not with every refresh.
    const to = (Math.floor(serverTime / 60000) + 2) * 60000;
    const from = to - range;
    const buckets = Math.max(10, Math.min(2000, Math.round(canvas.clientWidth / 2)));
    try {
      const response = await fetch(path(camera) + "recordings.json?from=" +
                                   encodeURIComponent(isoOf(from)) + "&to=" +
                                   encodeURIComponent(isoOf(to)) + "&buckets=" + buckets,
                                   {cache: "no-store"});
      if (!response.ok || camera !== id) return;
      recordings = await response.json();
      recordings.fromMs = Date.parse(recordings.from);
      recordings.toMs = Date.parse(recordings.to);
      canvas.dataset.from = recordings.from;
      canvas.dataset.to = recordings.to;
      draw();
    } catch (e) {}
  }

  function draw() {
    const width = Math.max(1, Math.round(canvas.clientWidth * devicePixelRatio));
    const height = Math.round(64 * devicePixelRatio);
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, width, height);
    if (!recordings) return;
    const from = recordings.fromMs, to = recordings.toMs;
    const x = t => (t - from) / (to - from) * width;
    const barTop = height - 14 * devicePixelRatio;
    // Activity: coded tiles per frame where the index gives them, else
    // the frames per part of the timeline.
    const tiles = recordings.activity.tiles, frames = recordings.activity.frames;
    const known = tiles.some(v => v !== null);
    const values = known ? tiles.map(v => v || 0) : frames;
    const top = Math.max(1, ...values);
    g.fillStyle = "#4a6a99";
    const step = width / Math.max(1, values.length);
    values.forEach((v, i) => {
      if (v <= 0) return;
      const h = (barTop - 4) * v / top;
      g.fillRect(i * step, barTop - h, Math.max(1, step - 0.5), h);
    });
    // The recorded spans; what lies between them is a gap.
    g.fillStyle = "#3c3";
    for (const span of recordings.spans) {
      const a = x(Date.parse(span.first)), b = x(Date.parse(span.last));
      g.fillRect(a, barTop, Math.max(2, b - a), 10 * devicePixelRatio);
    }
    g.fillStyle = "#aaa";
    g.font = (11 * devicePixelRatio) + "px system-ui, sans-serif";
    g.textBaseline = "top";
    g.fillText(fullTime(recordings.from).slice(0, 16) + " UTC", 4, 3);
    const end = fullTime(recordings.to).slice(0, 16) + " UTC";
    g.fillText(end, width - g.measureText(end).width - 4, 3);
    if (current !== null) {
      g.fillStyle = "#fd6";
      g.fillRect(x(current) - devicePixelRatio, 0, 2 * devicePixelRatio, height);
    }
  }

  // The picture of a time; while one is on its way only the latest time
  // asked for waits, so a drag asks no more than the server answers.
  async function seek(time) {
    stop();
    wanted = time;
    if (seeking) return;
    seeking = true;
    while (wanted !== null) {
      const t = wanted;
      wanted = null;
      try {
        const response = await fetch(path(id) + "at.jpg?time=" + encodeURIComponent(isoOf(t)),
                                     {cache: "no-store"});
        if (response.ok) {
          show(await response.blob(), response.headers.get("X-Picture-Time"));
        } else {
          label.textContent = (await response.text()).trim();
        }
      } catch (e) {}
    }
    seeking = false;
  }
  function timeAt(event) {
    const box = canvas.getBoundingClientRect();
    const share = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
    return recordings.fromMs + share * (recordings.toMs - recordings.fromMs);
  }
  canvas.addEventListener("pointerdown", event => {
    if (!recordings) return;
    canvas.setPointerCapture(event.pointerId);
    seek(timeAt(event));
  });
  canvas.addEventListener("pointermove", event => {
    if (recordings && canvas.hasPointerCapture(event.pointerId)) seek(timeAt(event));
  });

  function stop() {
    if (playing) playing.abort();
    playing = null;
    panel.querySelector(".play").classList.remove("on");
  }
  // Reads the multipart stream part by part: its headers (Content-Length,
  // X-Picture-Time), then the JPEG.
  async function play() {
    stop();
    const from = current !== null ? current : (recordings && recordings.spans.length ?
        Date.parse(recordings.spans[0].first) : serverTime - range);
    const speed = panel.querySelector(".speed").value;
    const controller = new AbortController();
    playing = controller;
    panel.querySelector(".play").classList.add("on");
    try {
      const response = await fetch(path(id) + "playback.mjpeg?from=" +
                                   encodeURIComponent(isoOf(from)) + "&speed=" + speed,
                                   {cache: "no-store", signal: controller.signal});
      if (!response.ok) { label.textContent = (await response.text()).trim(); stop(); return; }
      const reader = response.body.getReader();
      let buffer = new Uint8Array(0);
      const more = async () => {
        const {value, done} = await reader.read();
        if (done) return false;
        const joined = new Uint8Array(buffer.length + value.length);
        joined.set(buffer);
        joined.set(value, buffer.length);
        buffer = joined;
        return true;
      };
      const decoder = new TextDecoder();
      for (;;) {
        let end = -1;
        while ((end = findHeadEnd(buffer)) < 0) if (!(await more())) { stop(); return; }
        const head = decoder.decode(buffer.subarray(0, end));
        const length = Number((/Content-Length: *(\d+)/i.exec(head) || [])[1]);
        const time = (/X-Picture-Time: *(\S+)/i.exec(head) || [])[1];
        const start = end + 4;
        if (!(length > 0)) { buffer = buffer.subarray(start); continue; }
        while (buffer.length < start + length) if (!(await more())) { stop(); return; }
        if (playing !== controller) return;
        show(new Blob([buffer.slice(start, start + length)], {type: "image/jpeg"}), time);
        buffer = buffer.subarray(start + length);
      }
    } catch (e) {
      if (playing === controller) stop();
    }
  }
  // Where the empty line after a part's headers begins (the delimiter line
  // before the headers is part of what comes before it).
  function findHeadEnd(bytes) {
    for (let i = 0; i + 3 < bytes.length; i++) {
      if (bytes[i] === 13 && bytes[i + 1] === 10 && bytes[i + 2] === 13 && bytes[i + 3] === 10) {
        return i;
      }
    }
    return -1;
  }
  async function stepFrame() {
    stop();
    const from = current !== null ? current + 1 : serverTime - range;
    try {
      const response = await fetch(path(id) + "recordings.json?from=" +
                                   encodeURIComponent(isoOf(from)) + "&to=" +
                                   encodeURIComponent(isoOf(from + 7 * 86400000)) + "&frames=1",
                                   {cache: "no-store"});
      const next = response.ok ? (await response.json()).listed[0] : null;
      if (next) await seek(Date.parse(next.time));
      else label.textContent = "no later frame recorded";
    } catch (e) {}
  }
  panel.querySelector(".play").addEventListener("click", play);
  panel.querySelector(".pause").addEventListener("click", stop);
  panel.querySelector(".step").addEventListener("click", stepFrame);
  panel.querySelector(".live-button").addEventListener("click", () => {
    stop();
    const tile = tiles.find(t => t.dataset.id === id);
    if (tile && tile.classList.contains("recorded-only")) { seek(serverTime); return; }
    showLive();
  });
  for (const button of panel.querySelectorAll(".zoom button")) {
    button.addEventListener("click", () => {
      range = Number(button.dataset.range);
      for (const b of panel.querySelectorAll(".zoom button")) {
        b.classList.toggle("chosen", b === button);
      }
      load();
    });
  }
  window.addEventListener("resize", draw);
  return {enter, leave, seek};
})();

window.addEventListener("hashchange", route);
route();

async function poll() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    const body = await response.json();
    serverTime = Date.parse(body.server.time);
    if (idsOf(body).join("\n") !== tileIds) {
      camerasChanged = true;
      if (shown === null || !idsOf(body).includes(shown)) { location.reload(); return; }
    }
    const now = performance.now();
    let online = 0;
    for (const camera of body.cameras) {
      const before = status.get(camera.id);
      const rate = rates.get(camera.id);
      if (camera.network_bytes_received !== null) {
        const kb = rate && rate.bytes !== null && now > rate.at ?
            (camera.network_bytes_received - rate.bytes) * 8 / (now - rate.at) : null;
        rates.set(camera.id, {bytes: camera.network_bytes_received, at: now,
                              kbits: kb !== null && kb >= 0 ? kb : (rate ? rate.kbits : null)});
      }
      status.set(camera.id, camera);
      if (camera.online) online++;
      if (shown === camera.id && camera.online && before && !before.online) {
        const img = single.querySelector("img.live");
        if (img) img.src = streamUrl(camera.id);
      }
      paint(camera);
    }
    document.getElementById("summary").textContent =
        online + " of " + body.cameras.length +
        (body.cameras.length === 1 ? " camera" : " cameras") + " online" +
        (body.recorded && body.recorded.length ? " \u00b7 " + body.recorded.length + " recorded" : "");
  } catch (e) {
    document.getElementById("summary").textContent = "server not reachable";
  }
  setTimeout(poll, 1000);
}
poll();
