'use strict';

const settings = new URLSearchParams(location.search);
const serverAddress = settings.get('server');
const username = settings.get('name') || 'browser';
const toneHz = Number(settings.get('tone') || 700);
const shares = settings.has('share');
const watchName = settings.get('watch');
const usesDevices = settings.has('devices');  // the real microphone and speaker instead of a tone
const relayOnly = settings.has('relay');  // connects only through the TURN relay the server names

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
const peers = new Map();  // id -> { connection, screenSender, analyser, frames, video }
const names = new Map();
let myId = null;
let socket = null;
let iceServers = [];  // the server's, from its latest "login-success"; none of our own

function send(type, fields) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify(Object.assign({ type }, fields)));
  }
}

function peerFor(id) {
  let peer = peers.get(id);
  if (peer) return peer;
  const connection = new RTCPeerConnection({ iceServers, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
  peer = { id, connection, screenSender: null, analyser: null, frames: 0, video: null };
  peers.set(id, peer);
  for (const track of microphone.getTracks()) connection.addTrack(track, microphone);
  connection.onicecandidate = ({ candidate }) => {
    if (candidate) {
      send('candidate', { targetId: id, payload: {
        candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex } });
    }
  };
  connection.onconnectionstatechange = () => report({ event: 'connection', peer: id, state: connection.connectionState });
  connection.ontrack = ({ track, streams }) => {
    const stream = streams[0] || new MediaStream([track]);
    report({ event: 'remote-stream', peer: id, kind: track.kind });
    if (track.kind === 'audio') listen(peer, stream);
    else watch(peer, stream);
  };
  return peer;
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

function watch(peer, stream) {
  const video = document.createElement('video');
  video.muted = true;
  video.srcObject = stream;
  document.body.appendChild(video);
  video.play();
  const count = () => { peer.frames++; video.requestVideoFrameCallback(count); };
  video.requestVideoFrameCallback(count);
  peer.video = video;
}

async function offerTo(id) {
  const { connection } = peerFor(id);
  await connection.setLocalDescription(await connection.createOffer());
  const { sdp, type } = connection.localDescription;
  send('offer', { targetId: id, payload: { sdp, type } });
}

function whenStable(connection) {
  return new Promise((resolve) => {
    const check = () => {
      if (connection.signalingState !== 'stable') return;
      connection.removeEventListener('signalingstatechange', check);
      resolve();
    };
    connection.addEventListener('signalingstatechange', check);
    check();
  });
}

// A change of a connection's tracks waits until no negotiation is under way (without
// holding up the messages that finish it), then takes its turn among the messages, so
// that an offer arriving meanwhile cannot land between creating its offer and setting it.
function changeTracks(id, change) {
  const peer = peers.get(id);
  if (!peer) return;
  whenStable(peer.connection).then(() => enqueue('renegotiation', async () => {
    if (peers.get(id) !== peer) return;
    if (peer.connection.signalingState !== 'stable') return changeTracks(id, change);
    if (change(peer)) await offerTo(id);
  }));
}

function watchIfWanted(id) {
  if (watchName && names.get(id) === watchName) send('request-share', { targetId: id });
}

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
      await offerTo(user.id);
      if (user.isSharing === true) watchIfWanted(user.id);
    }
  },
  'user-joined': async (message) => {
    names.set(message.user.id, message.user.username);
    report({ event: 'user-joined', id: message.user.id, username: message.user.username });
  },
  'user-left': async (message) => {
    const peer = peers.get(message.userId);
    if (peer) peer.connection.close();
    peers.delete(message.userId);
    report({ event: 'user-left', id: message.userId });
  },
  'share-advertise': async (message) => {
    if (message.isSharing === true) watchIfWanted(message.senderId);
  },
  'request-share': async (message) => {
    changeTracks(message.senderId, (peer) => {
      if (!screen || peer.screenSender) return false;
      peer.screenSender = peer.connection.addTrack(screen.getVideoTracks()[0], screen);
      return true;
    });
  },
  'stop-watching': async (message) => {
    changeTracks(message.senderId, (peer) => {
      if (!peer.screenSender) return false;
      peer.connection.removeTrack(peer.screenSender);
      peer.screenSender = null;
      return true;
    });
  },
  'offer': async (message) => {
    const peer = peerFor(message.senderId);
    const { connection } = peer;
    // Both sides changed the connection at once: this side gives way, and offers its own
    // change again once the other's is answered.
    const collided = connection.signalingState !== 'stable';
    if (collided) await connection.setLocalDescription({ type: 'rollback' });
    await connection.setRemoteDescription(message.payload);
    await connection.setLocalDescription(await connection.createAnswer());
    const { sdp, type } = connection.localDescription;
    send('answer', { targetId: message.senderId, payload: { sdp, type } });
    if (collided) await offerTo(message.senderId);
  },
  'answer': async (message) => {
    const peer = peers.get(message.senderId);
    if (peer) await peer.connection.setRemoteDescription(message.payload);
  },
  'candidate': async (message) => {
    const peer = peers.get(message.senderId);
    if (peer) await peer.connection.addIceCandidate(message.payload);
  },
};

// Messages are handled one after the other, as the native client does.
let queue = Promise.resolve();
function enqueue(type, task) {
  queue = queue.then(task).catch((error) => report({ event: 'error', type, error: String(error) }));
}

function dispatch(text) {
  const message = JSON.parse(text);
  const handler = handlers[message.type];
  if (handler) enqueue(message.type, () => handler(message));
}

// The local candidate type of the pair a connection sends on, as the bot reports it.
async function pathOf(connection) {
  const stats = await connection.getStats();
  for (const report of stats.values()) {
    if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
    const pair = stats.get(report.selectedCandidatePairId);
    const local = pair && stats.get(pair.localCandidateId);
    if (local) return local.candidateType;
  }
  return null;
}

// What it hears from each peer (the loudest frequency), how many frames each screen shows,
// and the path to each peer.
setInterval(() => {
  for (const [id, peer] of peers) {
    pathOf(peer.connection).then((path) => { if (path) report({ event: 'path', peer: id, type: path }); });
    if (peer.analyser) {
      const spectrum = new Float32Array(peer.analyser.frequencyBinCount);
      peer.analyser.getFloatFrequencyData(spectrum);
      let loudest = 0;
      for (let i = 1; i < spectrum.length; i++) if (spectrum[i] > spectrum[loudest]) loudest = i;
      report({ event: 'hearing', peer: id, hz: Math.round(loudest * audio.sampleRate / peer.analyser.fftSize),
               db: Math.round(spectrum[loudest]) });
    }
    if (peer.video) {
      report({ event: 'video', peer: id, width: peer.video.videoWidth, height: peer.video.videoHeight, frames: peer.frames });
      peer.frames = 0;
    }
  }
}, 1000);

// The media permission also lets the browser gather candidates on every local address.
navigator.mediaDevices.getUserMedia({ audio: true }).then((stream) => {
  if (usesDevices) {
    microphone = stream;
  } else {
    for (const track of stream.getTracks()) track.stop();
    microphone = toneStream(toneHz);
  }
  socket = new WebSocket('ws://' + serverAddress + '/ws');
  socket.onopen = () => send('login', { username, reconnectId: null });
  socket.onmessage = (event) => dispatch(event.data);
  socket.onclose = () => report({ event: 'closed' });
  setInterval(() => send('ping', {}), 30000);
}).catch((error) => report({ event: 'error', error: String(error) }));
