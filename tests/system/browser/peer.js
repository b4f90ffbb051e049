'use strict';

const settings = new URLSearchParams(location.search);
const serverAddress = settings.get('server');
const username = settings.get('name') || 'browser';
const toneHz = Number(settings.get('tone') || 700);
const shares = settings.has('share');
const watchName = settings.get('watch');
const usesDevices = settings.has('devices');  // the real microphone and speaker instead of a tone
const relayOnly = settings.has('relay');  // connects only through the TURN relay the server names
const controlAddress = settings.get('control');  // a test's commands, one per message
const plainOpus = settings.has('plain-opus');  // describes its audio as Opus alone: no RED, no in-band FEC
const withCamera = settings.has('camera');  // sends the fake camera beside its voice, in one stream
const withoutChat = settings.has('no-chat');  // offers no data channel, as an older client

// An offer left unanswered this long is taken back and made again, the wait doubling up to
// the longest: a lost message must not leave the connection waiting forever.
const FIRST_OFFER_WAIT_MS = 5000;
const LONGEST_OFFER_WAIT_MS = 30000;
// A path that stays disconnected this long gets an ICE restart, again after doubling waits.
const FIRST_RECOVERY_WAIT_MS = 2000;
const LONGEST_RECOVERY_WAIT_MS = 30000;

function report(event) {
  console.log('TALVORO ' + JSON.stringify(Object.assign({ ms: Math.round(performance.now()) }, event)));
}

// The "microphone": a steady tone. Tracks made by Web Audio get no audio processing.
const audio = new AudioContext();
function toneStream(hz) {
  const oscillator = audio.createOscillator();
  oscillator.frequency.value = hz;
  const gain = audio.createGain();
  gain.gain.value = 0.4;
  const destination = audio.createMediaStreamDestination();
  oscillator.connect(gain).connect(destination);
  oscillator.start();
  return destination.stream;
}

// The "screen": a canvas with a moving bar.
function canvasStream() {
  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => {
    context.fillStyle = '#204080';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = '#f0c020';
    context.fillRect((frame * 8) % canvas.width, 0, 40, canvas.height);
    frame++;
  }, 66);
  return canvas.captureStream(15);
}

let microphone = null;
const screen = shares ? canvasStream() : null;
const peers = new Map();  // id -> peer, see peerFor
const names = new Map();
let myId = null;
let socket = null;
let iceServers = [];  // the server's, from its latest "login-success"; none of our own

function send(type, fields) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify(Object.assign({ type }, fields)));
  }
}

// Of two peers the lower id (plain string order) is polite: it gives way when offers
// cross, and it is the one that restarts ICE, so that two restarts never cross either.
function isPolite(id) {
  return myId !== null && myId < id;
}

function isCurrent(peer) {
  return peers.get(peer.id) === peer;
}

// This page's identity: one certificate for all its connections, made at load and gone with
// it, so that a peer's code with the page changes with every load (the page says so).
let certificate = null;

// "sha-256 AB:CD:…", as the native client writes a fingerprint.
function fingerprintText({ algorithm, value }) {
  return algorithm.toLowerCase() + ' ' + value.toUpperCase();
}

// The code both ends read aloud, by the native client's rule: SHA-256 of the two
// fingerprints, the lesser first and a line feed between; its first four bytes as a
// big-endian number, modulo 1 000 000, as "ddd ddd".
async function verificationCode(own, theirs) {
  const [first, second] = [own, theirs].sort();
  const digest = new DataView(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(first + '\n' + second)));
  const digits = String(digest.getUint32(0) % 1000000).padStart(6, '0');
  return digits.slice(0, 3) + ' ' + digits.slice(3);
}

// Once connected: the certificate the peer proved in the DTLS handshake, as the transport's
// statistics name it (not the SDP's), and the code with it; shown on the page too.
async function reportVerification(peer) {
  const stats = await peer.connection.getStats();
  for (const entry of stats.values()) {
    if (entry.type !== 'transport' || entry.dtlsState !== 'connected' || !entry.remoteCertificateId) continue;
    const remote = stats.get(entry.remoteCertificateId);
    if (!remote) continue;
    const theirs = fingerprintText({ algorithm: remote.fingerprintAlgorithm, value: remote.fingerprint });
    const code = await verificationCode(fingerprintText(certificate.getFingerprints()[0]), theirs);
    if (peer.code === code) return;
    peer.code = code;
    report({ event: 'verification', peer: peer.id, code, fingerprint: theirs });
    const line = document.getElementById('code-' + peer.id) || document.createElement('li');
    line.id = 'code-' + peer.id;
    line.textContent = peer.id + ': ' + code;
    document.getElementById('codes').append(line);
    return;
  }
}

// The connection with a peer, made on first use. One made for the peer's offer (not
// `offering`) gets its voice from sendVoiceOn instead of a transceiver of its own.
function peerFor(id, offering = true) {
  let peer = peers.get(id);
  if (peer) return peer;
  const connection = new RTCPeerConnection({
    iceServers, iceTransportPolicy: relayOnly ? 'relay' : 'all', certificates: [certificate] });
  peer = {
    id, connection,
    screenTransceiver: null,  // made once, then switched on and off
    screenWanted: false,      // whether the peer asked for our screen
    ignoringOffer: false,     // an offer of theirs we ignored: its candidates fail harmlessly
    offerTimer: null, offerWaitMs: FIRST_OFFER_WAIT_MS,
    recoveryTimer: null, restartingIce: false,
    analyser: null, frames: 0, video: null,
    chatChannels: [],         // ours when we offered first, and any the peer opens
  };
  peers.set(id, peer);
  // The side that offers first opens the one chat channel; the other takes the peer's.
  if (!withoutChat) {
    if (offering) takeChatChannel(peer, connection.createDataChannel('chat'));
    connection.ondatachannel = ({ channel }) => takeChatChannel(peer, channel);
  }
  if (offering) for (const track of microphone.getTracks()) connection.addTrack(track, microphone);
  connection.onicecandidate = ({ candidate }) => {
    if (candidate) {
      send('candidate', { targetId: id, payload: {
        candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex } });
    }
  };
  // Fires for every change of tracks or directions and for restartIce(), and again once the
  // connection is stable when a change is still unnegotiated (after a rollback, say).
  connection.onnegotiationneeded = () => enqueue('negotiation', () => negotiate(peer));
  connection.onconnectionstatechange = () => {
    report({ event: 'connection', peer: id, state: connection.connectionState });
    if (connection.connectionState === 'connected') {
      reportVerification(peer).catch((error) => report({ event: 'error', type: 'verification', error: String(error) }));
    }
  };
  connection.oniceconnectionstatechange = () => watchPath(peer);
  connection.ontrack = ({ track, streams }) => {
    const stream = streams[0] || new MediaStream([track]);
    report({ event: 'remote-stream', peer: id, kind: track.kind });
    if (track.kind === 'audio') listen(peer, stream);
    else watch(peer, stream);
  };
  return peer;
}

// --- Chat over the data channels: {"type": "chat", "text": ...}, anything else ignored ---

const LONGEST_CHAT_BYTES = 4096;

function takeChatChannel(peer, channel) {
  peer.chatChannels.push(channel);
  channel.onopen = () => report({ event: 'chat-open', peer: peer.id });
  channel.onclose = () => { peer.chatChannels = peer.chatChannels.filter((c) => c !== channel); };
  channel.onmessage = ({ data }) => {
    if (typeof data !== 'string' || data.length > LONGEST_CHAT_BYTES * 6 + 64) return;
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (!message || message.type !== 'chat' || typeof message.text !== 'string') return;
    if (new TextEncoder().encode(message.text).length > LONGEST_CHAT_BYTES) return;
    const name = names.get(peer.id) || 'Unnamed';
    report({ event: 'chat', from: peer.id, name, text: message.text });
    showChat(name, message.text);
  };
}

// Plain text only: the box never reads a message as markup.
function showChat(name, text) {
  const line = document.createElement('li');
  const who = document.createElement('b');
  who.textContent = name + ': ';
  line.append(who, document.createTextNode(text));
  document.getElementById('chat-messages').append(line);
}

function say(text) {
  if (!text.trim() || new TextEncoder().encode(text).length > LONGEST_CHAT_BYTES) {
    report({ event: 'chat-refused', reason: text.trim() ? 'too-long' : 'empty' });
    return;
  }
  const wire = JSON.stringify({ type: 'chat', text });
  for (const peer of peers.values()) {
    const open = peer.chatChannels.find((c) => c.readyState === 'open');
    if (open) open.send(wire);
    report({ event: 'chat-delivery', to: peer.id, state: open ? 'sent' : 'not-delivered' });
  }
  showChat('You', text);
}

document.getElementById('chat-form').onsubmit = (event) => {
  event.preventDefault();
  const input = document.getElementById('chat-input');
  say(input.value);
  input.value = '';
};

function closePeer(peer) {
  clearTimeout(peer.offerTimer);
  clearTimeout(peer.recoveryTimer);
  unwatch(peer);
  peer.connection.close();
  peers.delete(peer.id);
}

// Remote audio reaches Web Audio only while a media element plays it too.
function listen(peer, stream) {
  const element = new Audio();
  element.srcObject = stream;
  element.muted = !usesDevices;
  element.play();
  peer.analyser = audio.createAnalyser();
  peer.analyser.fftSize = 8192;
  audio.createMediaStreamSource(stream).connect(peer.analyser);
  reportFirstAudio(peer);
}

// "first-audio" once the peer is first heard above silence (checked every 10 ms).
function reportFirstAudio(peer) {
  const samples = new Float32Array(1024);
  const check = setInterval(() => {
    peer.analyser.getFloatTimeDomainData(samples);
    if (samples.some((sample) => Math.abs(sample) > 0.01)) {
      clearInterval(check);
      report({ event: 'first-audio', peer: peer.id });
    }
  }, 10);
}

// Shows a screen that arrives; a sharer that reuses its video section makes it arrive again
// on each watch, so an earlier element gives way.
function watch(peer, stream) {
  unwatch(peer);
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = stream;
  document.body.appendChild(video);
  video.play();
  const count = () => {
    if (peer.video !== video) return;
    peer.frames++;
    video.requestVideoFrameCallback(count);
  };
  video.requestVideoFrameCallback(count);
  peer.video = video;
  peer.frames = 0;
}

function unwatch(peer) {
  if (!peer.video) return;
  peer.video.remove();
  peer.video = null;
}

// The answering side puts its voice on the audio section the first offer made, rather than
// on a transceiver of its own that the offer then takes over: Chromium's rollback of a
// later offer of ours cuts a taken-over transceiver's voice off from Web Audio.
async function sendVoiceOn(peer) {
  const [track] = microphone.getAudioTracks();
  const transceiver = peer.connection.getTransceivers().find((t) => t.receiver.track.kind === 'audio');
  if (!transceiver || transceiver.sender.track) return;
  await transceiver.sender.replaceTrack(track);
  transceiver.sender.setStreams(microphone);
  transceiver.direction = 'sendrecv';
}

// --- Offers ---

// A description as a peer without RED or Opus's in-band FEC makes it, when asked to.
function described(description) {
  if (!plainOpus) return description;
  const red = [...description.sdp.matchAll(/a=rtpmap:(\d+) red\//g)].map((match) => match[1]);
  const lines = description.sdp.split('\r\n')
    .filter((line) => !red.some((pt) => new RegExp(`^a=(rtpmap|fmtp|rtcp-fb):${pt} `).test(line)))
    .map((line) => (line.startsWith('m=audio')
      ? line.split(' ').filter((word, i) => i < 3 || !red.includes(word)).join(' ')
      : line.startsWith('a=fmtp:') ? line.replace(/;?useinbandfec=1/, '') : line));
  return { type: description.type, sdp: lines.join('\r\n') };
}

// Which of the means of loss recovery a description the page sent names for audio.
function reportRecovery(peer, sdp) {
  report({ event: 'recovery', peer: peer.id, red: / red\/48000/.test(sdp), fec: /useinbandfec=1/.test(sdp) });
}

// Sends an offer for whatever the connection now holds, when no exchange is under way; one
// that is waits for its end, after which the browser asks again.
async function negotiate(peer) {
  if (!isCurrent(peer) || peer.connection.signalingState !== 'stable') return;
  await sendOffer(peer);
}

async function sendOffer(peer) {
  const { connection } = peer;
  await connection.setLocalDescription(described(await connection.createOffer({ iceRestart: peer.restartingIce })));
  const { sdp, type } = connection.localDescription;
  send('offer', { targetId: peer.id, payload: { sdp, type } });
  reportRecovery(peer, sdp);
  const lines = sdp.split('\r\n');
  report({ event: 'offer', peer: peer.id, sections: lines.filter((line) => line.startsWith('m=')).length,
           ufrag: (lines.find((line) => line.startsWith('a=ice-ufrag:')) || '').slice('a=ice-ufrag:'.length) });
  awaitAnswer(peer);
}

function awaitAnswer(peer) {
  clearTimeout(peer.offerTimer);
  peer.offerTimer = setTimeout(() => enqueue('offer-timeout', () => offerAgain(peer)), peer.offerWaitMs);
}

function answered(peer) {
  clearTimeout(peer.offerTimer);
  peer.offerTimer = null;
  peer.offerWaitMs = FIRST_OFFER_WAIT_MS;
}

// No answer came: the offer (or its answer) was lost. Take it back and offer again.
async function offerAgain(peer) {
  if (!isCurrent(peer) || peer.connection.signalingState !== 'have-local-offer') return;
  report({ event: 'offer-timeout', peer: peer.id, waitedMs: peer.offerWaitMs });
  peer.offerWaitMs = Math.min(peer.offerWaitMs * 2, LONGEST_OFFER_WAIT_MS);
  await peer.connection.setLocalDescription({ type: 'rollback' });
  await sendOffer(peer);
}

// --- Our screen on one peer's connection ---

// Puts the screen on the connection or takes it off, through one video transceiver made
// on the first request: switching its track and direction changes no media section, where
// adding and removing tracks would add a section every time.
async function applyScreen(peer) {
  if (!isCurrent(peer) || !screen) return;
  const track = screen.getVideoTracks()[0];
  if (!peer.screenTransceiver) {
    if (!peer.screenWanted) return;
    peer.screenTransceiver = peer.connection.addTransceiver(track, { direction: 'sendonly', streams: [screen] });
    return;
  }
  const transceiver = peer.screenTransceiver;
  await transceiver.sender.replaceTrack(peer.screenWanted ? track : null);
  transceiver.direction = peer.screenWanted ? 'sendonly' : 'inactive';
}

function wantScreen(id, wanted) {
  const peer = peers.get(id);
  if (!peer) return;
  peer.screenWanted = wanted;
  enqueue('screen', () => applyScreen(peer));
}

function watchIfWanted(id) {
  if (watchName && names.get(id) === watchName) send('request-share', { targetId: id });
}

// --- ICE restarts ---

// A path that fails, or stays disconnected, is restarted by the lower id, again and again
// after growing waits until it works.
function watchPath(peer) {
  const state = peer.connection.iceConnectionState;
  report({ event: 'ice', peer: peer.id, state });
  if (state === 'connected' || state === 'completed') {
    clearTimeout(peer.recoveryTimer);
    peer.recoveryTimer = null;
    peer.restartingIce = false;
    return;
  }
  if ((state !== 'disconnected' && state !== 'failed') || !isPolite(peer.id)) return;
  if (state === 'failed') restartIce(peer);  // a failed path finds no other by itself
  if (!peer.recoveryTimer) scheduleRecovery(peer, FIRST_RECOVERY_WAIT_MS);
}

function scheduleRecovery(peer, waitMs) {
  peer.recoveryTimer = setTimeout(() => {
    if (!isCurrent(peer)) return;
    restartIce(peer);
    scheduleRecovery(peer, Math.min(waitMs * 2, LONGEST_RECOVERY_WAIT_MS));
  }, waitMs);
}

function restartIce(peer) {
  report({ event: 'ice-restart', peer: peer.id });
  peer.restartingIce = true;
  peer.connection.restartIce();  // brings "negotiationneeded"
}

// --- Messages from the server ---

const handlers = {
  'login-success': async (message) => {
    myId = message.id;
    iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
    report({ event: 'login-success', id: myId });
    if (screen) send('share-advertise', { isSharing: true });
  },
  'existing-users': async (message) => {
    for (const user of message.users) {
      names.set(user.id, user.username);
      // The newcomer offers, before asking for a screen: a request that arrives before
      // the connection exists finds nothing to put the screen on.
      await negotiate(peerFor(user.id));
      if (user.isSharing === true) watchIfWanted(user.id);
    }
  },
  'user-joined': async (message) => {
    names.set(message.user.id, message.user.username);
    report({ event: 'user-joined', id: message.user.id, username: message.user.username });
  },
  'user-left': async (message) => {
    const peer = peers.get(message.userId);
    if (peer) closePeer(peer);
    report({ event: 'user-left', id: message.userId });
  },
  'share-advertise': async (message) => {
    if (message.isSharing === true) watchIfWanted(message.senderId);
  },
  'request-share': async (message) => wantScreen(message.senderId, true),
  'stop-watching': async (message) => wantScreen(message.senderId, false),
  'offer': async (message) => {
    const peer = peerFor(message.senderId, false);
    const { connection } = peer;
    // Offers crossed: the impolite side keeps its own and ignores theirs; the polite side
    // takes its own back and answers, and the browser asks it to offer its change again.
    const collided = connection.signalingState === 'have-local-offer';
    peer.ignoringOffer = collided && !isPolite(peer.id);
    if (peer.ignoringOffer) {
      report({ event: 'offer-ignored', peer: peer.id });
      return;
    }
    if (collided) {
      answered(peer);
      await connection.setLocalDescription({ type: 'rollback' });
    }
    await connection.setRemoteDescription(message.payload);
    await sendVoiceOn(peer);
    await connection.setLocalDescription(described(await connection.createAnswer()));
    const { sdp, type } = connection.localDescription;
    send('answer', { targetId: message.senderId, payload: { sdp, type } });
    reportRecovery(peer, sdp);
  },
  'answer': async (message) => {
    const peer = peers.get(message.senderId);
    // An answer to an offer taken back (it came too late) answers nothing now.
    if (!peer || peer.connection.signalingState !== 'have-local-offer') return;
    answered(peer);
    await peer.connection.setRemoteDescription(message.payload);
    // The restart is negotiated: later offers keep the new credentials, even on a path
    // that never left "connected".
    peer.restartingIce = false;
    report({ event: 'answered', peer: peer.id });
  },
  'offer-refused': async (message) => {
    report({ event: 'offer-refused', peer: message.senderId, reason: message.payload.reason });
  },
  'candidate': async (message) => {
    const peer = peers.get(message.senderId);
    if (!peer) return;
    try {
      await peer.connection.addIceCandidate(message.payload);
    } catch (error) {
      if (!peer.ignoringOffer) throw error;
    }
  },
};

// Messages and our own changes are handled one after the other, as the native client
// does: an offer arriving meanwhile cannot land between creating ours and setting it.
let queue = Promise.resolve();
function enqueue(type, task) {
  queue = queue.then(task).catch((error) => report({ event: 'error', type, error: String(error) }));
}

function dispatch(text) {
  const message = JSON.parse(text);
  const handler = handlers[message.type];
  if (handler) enqueue(message.type, () => handler(message));
}

// The camera as a peer that adds and removes tracks sends it: a new transceiver each time it
// comes, stopped when it goes, so that its media section can be recycled.
async function switchCamera(peer, on) {
  const [camera] = microphone.getVideoTracks();
  const sending = peer.connection.getTransceivers().find((t) => t.direction !== 'stopped' && t.sender.track === camera);
  if (on && !sending) peer.connection.addTransceiver(camera, { direction: 'sendonly', streams: [microphone] });
  if (!on && sending) sending.stop();
}

// --- A test's commands, as a bot takes them on stdin ---

function runCommand(line) {
  const [command, id] = line.split(' ');
  if (command === 'say') {
    say(line.slice('say '.length));
  } else if (command === 'flood' && Number(id) > 0) {
    // A hostile peer's: every message straight onto the channels, no limit kept, and
    // what no chat sends among them (binary, another type, no JSON at all).
    for (const peer of peers.values()) {
      const open = peer.chatChannels.find((c) => c.readyState === 'open');
      if (!open) continue;
      open.send(new Uint8Array([123, 125]));
      open.send('{"type":"sticker","text":"x"}');
      open.send('not json');
      for (let i = 0; i < Number(id); ++i) open.send(JSON.stringify({ type: 'chat', text: 'flood ' + i }));
    }
    report({ event: 'flooded' });
  } else if (command === 'watch' && id) {
    send('request-share', { targetId: id });
  } else if ((command === 'camera-on' || command === 'camera-off') && id && peers.has(id)) {
    enqueue('camera', () => switchCamera(peers.get(id), command === 'camera-on'));
  } else if (command === 'restart-ice' && id && peers.has(id)) {
    restartIce(peers.get(id));
  } else if (command === 'stop-watching' && id) {
    const peer = peers.get(id);
    if (peer) unwatch(peer);
    send('stop-watching', { targetId: id });
  } else {
    report({ event: 'error', type: 'command', error: 'bad command: ' + line });
  }
}

if (controlAddress) {
  const control = new WebSocket('ws://' + controlAddress);
  control.onmessage = (event) => runCommand(String(event.data));
}

// --- Once a second: what it hears, sees and sends ---

// The local candidate type of the pair a connection sends on, as the bot reports it, and
// the frames of our screen it has sent.
async function statsOf(connection) {
  const stats = await connection.getStats();
  let path = null;
  let framesSent = null;
  for (const entry of stats.values()) {
    if (entry.type === 'outbound-rtp' && entry.kind === 'video') framesSent = (framesSent || 0) + (entry.framesSent || 0);
    if (entry.type !== 'transport' || !entry.selectedCandidatePairId) continue;
    const pair = stats.get(entry.selectedCandidatePairId);
    const local = pair && stats.get(pair.localCandidateId);
    if (local) path = local.candidateType;
  }
  return { path, framesSent };
}

function reportHearing(id, peer) {
  const spectrum = new Float32Array(peer.analyser.frequencyBinCount);
  peer.analyser.getFloatFrequencyData(spectrum);
  let loudest = 0;
  for (let i = 1; i < spectrum.length; i++) if (spectrum[i] > spectrum[loudest]) loudest = i;
  report({ event: 'hearing', peer: id, hz: Math.round(loudest * audio.sampleRate / peer.analyser.fftSize),
           db: Math.round(spectrum[loudest]) });
}

// "screen-traffic" (frames sent to each peer) then "traffic" end each second's report, as
// the bot's do.
async function reportSecond() {
  const sent = {};
  await Promise.all([...peers].map(async ([id, peer]) => {
    const { path, framesSent } = await statsOf(peer.connection);
    if (path) report({ event: 'path', peer: id, type: path });
    if (framesSent !== null) sent[id] = { framesSent };
  }));
  for (const [id, peer] of peers) {
    if (peer.analyser) reportHearing(id, peer);
    if (peer.video) {
      report({ event: 'video', peer: id, width: peer.video.videoWidth, height: peer.video.videoHeight, frames: peer.frames });
      peer.frames = 0;
    }
  }
  if (Object.keys(sent).length > 0) report({ event: 'screen-traffic', sent });
  report({ event: 'traffic' });
}
setInterval(() => reportSecond().catch((error) => report({ event: 'error', type: 'stats', error: String(error) })), 1000);

// The media permission also lets the browser gather candidates on every local address.
RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' }).then((made) => {
  certificate = made;
  return navigator.mediaDevices.getUserMedia({ audio: true, video: withCamera });
}).then((stream) => {
  if (usesDevices) {
    microphone = stream;
  } else {
    for (const track of stream.getAudioTracks()) track.stop();
    microphone = new MediaStream([...toneStream(toneHz).getAudioTracks(), ...stream.getVideoTracks()]);
  }
  socket = new WebSocket('ws://' + serverAddress + '/ws');
  socket.onopen = () => send('login', { username, reconnectId: null });
  socket.onmessage = (event) => dispatch(event.data);
  socket.onclose = () => report({ event: 'closed' });
  setInterval(() => send('ping', {}), 30000);
}).catch((error) => report({ event: 'error', error: String(error) }));
