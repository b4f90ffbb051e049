#!/usr/bin/python3
# A participant of the signaling protocol on GStreamer's webrtcbin, for the interoperability
# tests: a tone as its voice, a test pattern as its screen, "TALVORO {json}" events on stdout
# and a test's commands ("watch ID", "stop-watching ID", "say TEXT") on stdin. It never
# yields when offers cross: webrtcbin cannot take its own offer back.
import argparse
import json
import re
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402
import websocket  # noqa: E402

SPECTRUM_BANDS = 2048
SAMPLE_RATE = 48000
HEARD_DB = -60  # the loudest band above this is a voice, below it silence

started = time.monotonic()


def report_later(event, **fields):
    """report() from a streaming thread: on the main loop, in order with the rest."""
    GLib.idle_add(lambda: report(event, **fields) and False)


def report(event, **fields):
    fields = {"ms": round((time.monotonic() - started) * 1000), "event": event, **fields}
    sys.stdout.write("TALVORO " + json.dumps(fields) + "\n")
    sys.stdout.flush()


class Signaling:
    """The server's websocket: read on a thread of its own, each message handed to the main loop."""

    def __init__(self, address, on_message):
        # No Origin header, as a native client: the server admits pages of its own origins only.
        self._socket = websocket.create_connection("ws://" + address + "/ws", timeout=10,
                                                   suppress_origin=True)
        self._socket.settimeout(None)
        self._lock = threading.Lock()
        self._on_message = on_message
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, type_, **fields):
        with self._lock:
            self._socket.send(json.dumps({"type": type_, **fields}))

    def _read(self):
        try:
            while True:
                text = self._socket.recv()
                if not text:
                    break
                GLib.idle_add(self._on_message, json.loads(text))
        except (websocket.WebSocketException, OSError):
            pass
        GLib.idle_add(lambda: report("closed") or loop.quit())


class Peer:
    """One connection: a pipeline of its own around one webrtcbin."""

    def __init__(self, participant, peer_id, offering):
        self.participant = participant
        self.id = peer_id
        self.heard = False
        self.hearing = None  # (hz, dB) of the loudest band in the latest spectrum
        self.frames = 0
        self.frame_size = None
        self.screen_valve = None
        self.state = "stable"
        self.offer_wanted = offering  # the first offer, when it joined after the peer
        self.offer_pending = False
        self.mids = []
        self.peer_offered_chat = False
        self.chat = None
        self.pipeline = Gst.Pipeline.new("peer-" + peer_id)
        self.webrtc = Gst.ElementFactory.make("webrtcbin")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipeline.add(self.webrtc)
        self._add_branch(
            "audiotestsrc is-live=true wave=sine volume=0.4 freq=%s ! audioconvert ! audioresample"
            " ! opusenc ! rtpopuspay pt=111 ! capsfilter caps=application/x-rtp,media=audio,"
            "encoding-name=OPUS,payload=111" % participant.tone, "voice")
        self.webrtc.connect("on-negotiation-needed", self._negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self._local_candidate)
        self.webrtc.connect("pad-added", self._incoming)
        self.webrtc.connect("on-data-channel",
                            lambda _webrtc, channel: GLib.idle_add(self._chat_opened, channel))
        self.webrtc.connect("notify::connection-state", self._connection_state)
        self.pipeline.get_bus().add_signal_watch()
        self.pipeline.get_bus().connect("message", self._bus_message)
        self.pipeline.set_state(Gst.State.PLAYING)
        if offering:  # the side that offers first opens the one chat channel; webrtcbin must run
            channel = self.webrtc.emit("create-data-channel", "chat", None)
            channel.connect("on-open", lambda channel: GLib.idle_add(self._chat_opened, channel))

    def close(self):
        self.pipeline.set_state(Gst.State.NULL)

    # `stream` names the media stream the track goes in: voice and screen each in one of
    # its own, as our protocol sends them (a voice's stream with video in it holds a camera).
    def _add_branch(self, description, stream):
        branch = Gst.parse_bin_from_description(description, True)
        self.pipeline.add(branch)
        branch.link(self.webrtc)
        branch.get_static_pad("src").get_peer().set_property("msid", stream)
        branch.sync_state_with_parent()
        return branch

    # --- Descriptions ---
    # The signaling state is kept here, not read from webrtcbin: reading its properties from
    # this thread while one of its own calls back into Python would deadlock on its lock.

    # webrtcbin also asks for negotiation after an answer that changed nothing of ours: an
    # offer then could only cross the peer's, so offers go out for our own changes alone.
    def _negotiation_needed(self, _webrtc):
        GLib.idle_add(self.send_offer)

    def send_offer(self):
        if not self.offer_wanted:
            return False
        # webrtcbin leaves out of its offers a data channel's section that the peer's offer
        # made until the peer's channel has opened on it: the sections would change order.
        if self.state != "stable" or (self.peer_offered_chat and self.chat is None):
            self.offer_pending = True  # made once the exchange under way ends
            return False
        self.offer_pending = False
        self.offer_wanted = False
        self.state = "have-local-offer"
        promise = Gst.Promise.new_with_change_func(self._made, "offer")
        self.webrtc.emit("create-offer", None, promise)
        return False

    def _made(self, promise, kind):
        promise.wait()
        reply = promise.get_reply()
        description = reply.get_value(kind) if reply else None
        if description is None:
            report_later("error", type=kind, error=reply.to_string() if reply else "none")
            return
        self.webrtc.emit("set-local-description", description, Gst.Promise.new())
        sdp = description.sdp.as_text()
        GLib.idle_add(self._sent, kind, sdp)

    def _sent(self, kind, sdp):
        self.mids = re.findall(r"^a=mid:(\S+)", sdp, re.M)
        self.participant.signaling.send(kind, targetId=self.id, payload={"type": kind, "sdp": sdp})
        report(kind, peer=self.id, sections=sdp.count("\nm="),
               ufrag=(re.search(r"a=ice-ufrag:(\S+)", sdp) or [None, ""])[1])
        if kind == "answer":
            self.state = "stable"
            if self.offer_pending:
                self.send_offer()
        return False

    def take_offer(self, sdp):
        if self.state == "have-local-offer":
            report("offer-ignored", peer=self.id)
            return
        self.state = "have-remote-offer"
        self.peer_offered_chat = self.peer_offered_chat or "\nm=application" in sdp
        promise = Gst.Promise.new_with_change_func(self._offer_set, None)
        self.webrtc.emit("set-remote-description", self._description("offer", sdp), promise)

    def _offer_set(self, promise, _data):
        promise.wait()
        promise = Gst.Promise.new_with_change_func(self._made, "answer")
        self.webrtc.emit("create-answer", None, promise)

    def take_answer(self, sdp):
        if self.state != "have-local-offer":
            return
        promise = Gst.Promise.new_with_change_func(self._answer_set, None)
        self.webrtc.emit("set-remote-description", self._description("answer", sdp), promise)

    def _answer_set(self, promise, _data):
        promise.wait()
        GLib.idle_add(self._answered)

    def _answered(self):
        self.state = "stable"
        report("answered", peer=self.id)
        if self.offer_pending:
            self.send_offer()
        return False

    @staticmethod
    def _description(kind, sdp):
        _, message = GstSdp.SDPMessage.new_from_text(sdp)
        types = {"offer": GstWebRTC.WebRTCSDPType.OFFER, "answer": GstWebRTC.WebRTCSDPType.ANSWER}
        return GstWebRTC.WebRTCSessionDescription.new(types[kind], message)

    def _chat_opened(self, channel):
        if self.chat is channel:
            return False
        self.chat = channel
        channel.connect("on-message-string",
                        lambda _channel, text: GLib.idle_add(self._chat_message, text))
        report("chat-open", peer=self.id, label=channel.get_property("label"))
        if self.offer_pending:
            self.send_offer()
        return False

    # {"type": "chat", "text": ...}; anything else is ignored, as the clients do.
    def _chat_message(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            return False
        if (isinstance(message, dict) and message.get("type") == "chat"
                and isinstance(message.get("text"), str)):
            report("chat", **{"from": self.id, "text": message["text"]})
        return False

    def say(self, text):
        if self.chat is None:
            report("chat-delivery", to=self.id, state="not-delivered")
            return
        self.chat.emit("send-string", json.dumps({"type": "chat", "text": text}))
        report("chat-delivery", to=self.id, state="sent")

    # --- Candidates ---

    def _local_candidate(self, _webrtc, index, candidate):
        GLib.idle_add(self._send_candidate, index, candidate)

    def _send_candidate(self, index, candidate):
        mid = self.mids[index] if index < len(self.mids) else None
        self.participant.signaling.send("candidate", targetId=self.id, payload={
            "candidate": candidate, "sdpMid": mid, "sdpMLineIndex": index})
        return False

    def take_candidate(self, payload):
        candidate = payload.get("candidate")
        if isinstance(candidate, str) and candidate:
            # Every section is bundled on one transport, which webrtcbin knows by the first;
            # it drops a candidate that names another section.
            self.webrtc.emit("add-ice-candidate", 0, candidate)

    def _connection_state(self, webrtc, _spec):
        state = webrtc.get_property("connection-state").value_nick
        report_later("connection", peer=self.id, state=state)

    # --- What arrives ---

    def _incoming(self, _webrtc, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        decode = Gst.ElementFactory.make("decodebin")
        decode.connect("pad-added", self._decoded)
        self.pipeline.add(decode)
        decode.sync_state_with_parent()
        pad.link(decode.get_static_pad("sink"))

    def _decoded(self, _decode, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        name = caps.get_structure(0).get_name()
        if name.startswith("audio"):
            description = ("queue ! audioconvert ! audioresample ! audio/x-raw,rate=%d ! "
                           "spectrum bands=%d interval=100000000 threshold=-120 ! "
                           "fakesink sync=false"
                           % (SAMPLE_RATE, SPECTRUM_BANDS))
        elif name.startswith("video"):
            description = ("queue ! videoconvert ! "
                           "fakesink name=frames sync=false signal-handoffs=true")
        else:
            return
        branch = Gst.parse_bin_from_description(description, True)
        self.pipeline.add(branch)
        branch.sync_state_with_parent()
        pad.link(branch.get_static_pad("sink"))
        if name.startswith("video"):
            branch.get_by_name("frames").connect("handoff", self._frame)

    def _frame(self, _sink, _buffer, pad):
        structure = pad.get_current_caps().get_structure(0)
        size = (structure.get_value("width"), structure.get_value("height"))
        GLib.idle_add(self._count_frame, size)

    def _count_frame(self, size):
        if self.frame_size is None:
            report("first-frame", peer=self.id, width=size[0], height=size[1])
        self.frame_size = size
        self.frames += 1
        return False

    def _bus_message(self, _bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            report("error", type="pipeline", peer=self.id, error=error.message, debug=debug or "")
            return
        if message.type != Gst.MessageType.ELEMENT:
            return
        structure = message.get_structure()
        if structure is None or structure.get_name() != "spectrum":
            return
        # The magnitudes as text: the bindings cannot hand a list of floats over directly.
        found = re.search(r"magnitude=\(float\)\{([^}]*)\}", structure.to_string())
        if not found:
            return
        magnitudes = [float(value) for value in found.group(1).split(",")]
        loudest = max(range(1, len(magnitudes)), key=magnitudes.__getitem__)
        hz = round((loudest + 0.5) * SAMPLE_RATE / 2 / SPECTRUM_BANDS)
        db = round(magnitudes[loudest])
        self.hearing = (hz, db)
        if not self.heard and db > HEARD_DB:
            self.heard = True
            report("first-audio", peer=self.id, hz=hz, db=db)

    def report_second(self):
        if self.hearing:
            report("hearing", peer=self.id, hz=self.hearing[0], db=self.hearing[1])
        if self.frame_size is not None:
            report("video", peer=self.id, width=self.frame_size[0], height=self.frame_size[1],
                   frames=self.frames)
            self.frames = 0

    # --- Our screen ---

    def share_screen(self, wanted):
        if self.screen_valve is None:
            if not wanted or not self.participant.shares:
                return
            branch = self._add_branch(
                "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,"
                "framerate=15/1 ! valve name=screen ! videoconvert ! vp8enc deadline=1 "
                "target-bitrate=600000 ! rtpvp8pay pt=96 ! "
                "capsfilter caps=application/x-rtp,media=video,"
                "encoding-name=VP8,payload=96", "screen")
            self.screen_valve = branch.get_by_name("screen")
            self.offer_wanted = True
            GLib.idle_add(self.send_offer)
            return
        # Stopped and started without a new offer: the section stays, its frames stop.
        self.screen_valve.set_property("drop", not wanted)


class Participant:
    def __init__(self, options):
        self.name = options.name
        self.tone = options.tone
        self.shares = options.share
        self.watch_name = options.watch
        self.peers = {}
        self.names = {}
        self.my_id = None
        self.signaling = Signaling(options.server, self.dispatch)
        self.signaling.send("login", username=self.name, reconnectId=None)
        GLib.timeout_add_seconds(1, self._report_second)
        GLib.timeout_add_seconds(30, lambda: self.signaling.send("ping") or True)
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, self._command)

    def peer_for(self, peer_id, offering):
        if peer_id not in self.peers:
            self.peers[peer_id] = Peer(self, peer_id, offering)
        return self.peers[peer_id]

    def watch_if_wanted(self, peer_id):
        if self.watch_name and self.names.get(peer_id) == self.watch_name:
            self.signaling.send("request-share", targetId=peer_id)

    def dispatch(self, message):
        try:
            self._handle(message)
        except Exception as error:  # a fault of ours or a message we misread: say so, go on
            report("error", type=str(message.get("type")), error=repr(error))
        return False

    def _handle(self, message):
        kind = message.get("type")
        sender = message.get("senderId")
        payload = message.get("payload") or {}
        if kind == "login-success":
            self.my_id = message["id"]
            report("login-success", id=self.my_id)
            if self.shares:
                self.signaling.send("share-advertise", isSharing=True)
        elif kind == "existing-users":
            for user in message["users"]:
                self.names[user["id"]] = user.get("username")
                self.peer_for(user["id"], True)
                if user.get("isSharing") is True:
                    self.watch_if_wanted(user["id"])
        elif kind == "user-joined":
            user = message["user"]
            self.names[user["id"]] = user.get("username")
            report("user-joined", id=user["id"], username=user.get("username"))
        elif kind == "user-left":
            peer = self.peers.pop(message.get("userId"), None)
            if peer:
                peer.close()
            report("user-left", id=message.get("userId"))
        elif kind == "share-advertise":
            if message.get("isSharing") is True:
                self.watch_if_wanted(sender)
        elif kind in ("request-share", "stop-watching") and sender in self.peers:
            self.peers[sender].share_screen(kind == "request-share")
        elif kind == "offer":
            self.peer_for(sender, False).take_offer(payload["sdp"])
        elif kind == "answer" and sender in self.peers:
            self.peers[sender].take_answer(payload["sdp"])
        elif kind == "candidate" and sender in self.peers:
            self.peers[sender].take_candidate(payload)
        elif kind == "offer-refused":
            report("offer-refused", peer=sender, reason=payload.get("reason"))

    def _command(self, source, condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        command, _, peer_id = line.strip().partition(" ")
        if command == "say" and peer_id:
            for peer in self.peers.values():
                peer.say(line.strip()[len("say "):])
        elif command == "watch" and peer_id:
            self.signaling.send("request-share", targetId=peer_id)
        elif command == "stop-watching" and peer_id:
            self.signaling.send("stop-watching", targetId=peer_id)
        else:
            report("error", type="command", error="bad command: " + line.strip())
        return True

    def _report_second(self):
        for peer in self.peers.values():
            peer.report_second()
        report("traffic")
        return True


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--server", required=True, help="HOST:PORT of talvoro-server")
    arguments.add_argument("--name", default="webrtcbin")
    arguments.add_argument("--tone", type=float, default=700)
    arguments.add_argument("--share", action="store_true",
                           help="offers its test pattern as a screen")
    arguments.add_argument("--watch", help="asks the user of this name for their screen")
    Gst.init(None)
    loop = GLib.MainLoop()
    participant = Participant(arguments.parse_args())
    loop.run()
