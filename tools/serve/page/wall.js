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

async function feedTile(tile) {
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
let camerasChanged = false;

function route() {
  const match = /^#camera=(.+)$/.exec(location.hash);
  const id = match ? decodeURIComponent(match[1]) : null;
  const tile = tiles.find(t => t.dataset.id === id);
  if (camerasChanged && !tile) { location.reload(); return; }
  const view = single.querySelector(".view");
  view.textContent = "";
  shown = tile ? id : null;
  document.body.classList.toggle("single", shown !== null);
  document.getElementById("back").hidden = shown === null;
  if (shown === null) return;
  const big = tile.cloneNode(true);
  big.removeAttribute("href");
  const img = big.querySelector("img");
  img.removeAttribute("data-url");
  // The stream of a camera offline for long answers 503; the status poll
  // opens it again when the camera is back.
  img.onerror = () => setTimeout(() => {
    if (shown === id && status.get(id) && status.get(id).online) img.src = streamUrl(id);
  }, 2000);
  img.src = streamUrl(id);
  view.appendChild(big);
  for (const [name, file] of [["stream", "stream.mjpeg"], ["snapshot", "snapshot.jpg"],
                              ["status", "status.json"]])
    single.querySelector("a." + name).href = path(id) + file;
  if (status.has(id)) paint(status.get(id));
}
function streamUrl(id) {
  return path(id) + "stream.mjpeg?t=" + Date.now();
}
window.addEventListener("hashchange", route);
route();

async function poll() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    const body = await response.json();
    serverTime = Date.parse(body.server.time);
    if (body.cameras.map(c => c.id).join("\n") !== tileIds) {
      camerasChanged = true;
      if (shown === null || !body.cameras.some(c => c.id === shown)) { location.reload(); return; }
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
        const img = single.querySelector("img");
        if (img) img.src = streamUrl(camera.id);
      }
      paint(camera);
    }
    document.getElementById("summary").textContent =
        online + " of " + body.cameras.length +
        (body.cameras.length === 1 ? " camera" : " cameras") + " online";
  } catch (e) {
    document.getElementById("summary").textContent = "server not reachable";
  }
  setTimeout(poll, 1000);
}
poll();
