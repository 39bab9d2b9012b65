"""A scripted SMTP peer on 127.0.0.1 for driving quillmark's mail delivery into failures.

The peer answers like a small SMTP server unless its script says otherwise for a stage of
the exchange: it can reply with any text (a 4xx or 5xx refusal), close the connection, or
stall (stop answering while holding the connection open). It records every command line it
receives and the raw bytes of every message body, per connection. Everything it does is
bounded by a deadline, after which it closes its sockets whatever the client does.

Stages of the script: "greeting", "EHLO", "HELO", "MAIL", "RCPT", "DATA", "BODY" (while the
message text arrives), "END" (the "." that ends the message text), "QUIT", "RSET", "NOOP".
A stage's action is a reply text (several lines joined by "\\n"), CLOSE, STALL or
close_after(seconds). A list of actions applies them to the first, second, ... time the stage
comes up in the peer's life, and the default action once the list runs out.
"""

import socket
import threading
import time

CLOSE = "close"
STALL = "stall"


def close_after(seconds):
    """An action: say nothing, and close the connection after `seconds`."""
    return ("close after", seconds)

DEFAULT_REPLIES = {
    "greeting": "220 peer.test ESMTP scripted peer",
    "EHLO": "250-peer.test greets you\n250-8BITMIME\n250 SIZE 10000000",
    "HELO": "250 peer.test",
    "MAIL": "250 2.1.0 sender ok",
    "RCPT": "250 2.1.5 recipient ok",
    "DATA": "354 end the message with <CRLF>.<CRLF>",
    "BODY": None,  # no reply while the text arrives
    "END": "250 2.0.0 message queued",
    "QUIT": "221 2.0.0 bye",
    "RSET": "250 2.0.0 reset",
    "NOOP": "250 2.0.0 ok",
}
UNKNOWN_COMMAND = "502 5.5.2 command not recognised"


class _Closed(Exception):
    """The connection is over: closed by either side, or the peer's time is up."""


class Connection:
    """What one client connection sent: command lines and message bodies, as raw bytes."""

    def __init__(self):
        self.commands = []  # each command line without its final line feed (a CR stays)
        self.messages = []  # each message text as received, ".\r\n" excluded, accepted or not
        self.accepted = []  # the message texts that got a 2xx reply at their end

    def verbs(self):
        return [c.split(b" ", 1)[0].split(b":", 1)[0].upper().decode("ascii", "replace")
                for c in self.commands]


class SmtpPeer:
    """The scripted peer. Use as a context manager; `port` is where it listens."""

    def __init__(self, script=None, *, deadline=20.0):
        self.script = dict(script or {})
        unknown = set(self.script) - set(DEFAULT_REPLIES)
        if unknown:
            raise ValueError(f"unknown stages in script: {sorted(unknown)}")
        self.deadline = time.monotonic() + deadline
        self.connections = []
        self._seen = {}  # stage -> how many times it came up
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.1)
        self.host, self.port = self._listener.getsockname()
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]
        self._threads[0].start()

    # -- what the tests read ------------------------------------------------------------

    @property
    def commands(self):
        """Every command line of every connection, in order."""
        return [c for conn in self.connections for c in conn.commands]

    @property
    def accepted(self):
        """Every message text that the peer accepted, in order."""
        return [m for conn in self.connections for m in conn.accepted]

    # -- life -------------------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        for thread in list(self._threads):
            thread.join(timeout=2.0)
        self._listener.close()

    # -- shared by the connections ----------------------------------------------------

    def _time_up(self):
        return self._stop.is_set() or time.monotonic() > self.deadline

    def _action(self, stage):
        with self._lock:
            n = self._seen.get(stage, 0)
            self._seen[stage] = n + 1
        action = self.script.get(stage, DEFAULT_REPLIES[stage])
        if isinstance(action, list):
            action = action[n] if n < len(action) else DEFAULT_REPLIES[stage]
        return action

    def _accept_loop(self):
        while not self._time_up():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            session = _Session(self, sock)
            with self._lock:
                self.connections.append(session.conn)
            thread = threading.Thread(target=session.serve, daemon=True)
            self._threads.append(thread)
            thread.start()


class _Session:
    """One connection to the peer, served by its own thread."""

    def __init__(self, peer, sock):
        self.peer = peer
        self.sock = sock
        self.conn = Connection()
        self.buffer = bytearray()
        sock.settimeout(0.1)

    def serve(self):
        try:
            if self._perform(self.peer._action("greeting")):
                return
            while True:
                line = self._read_line()
                self.conn.commands.append(line)
                verb = line.split(b" ", 1)[0].upper().decode("ascii", "replace")
                if verb not in DEFAULT_REPLIES or verb in ("BODY", "END"):
                    self._send(UNKNOWN_COMMAND)
                    continue
                reply = self.peer._action(verb)
                if self._perform(reply) or verb == "QUIT":
                    return
                if verb == "DATA" and isinstance(reply, str) and reply.startswith("354"):
                    if self._receive_message():
                        return
        except _Closed:
            pass
        finally:
            self.sock.close()

    def _perform(self, action):
        """Carries out one action; true when the connection is to end."""
        if action == CLOSE:
            return True
        if action == STALL:
            self._listen_silently(self.peer.deadline)
            return True
        if isinstance(action, tuple):
            self._listen_silently(min(self.peer.deadline, time.monotonic() + action[1]))
            return True
        if action is not None:
            self._send(action)
        return False

    def _receive_message(self):
        """Reads the message text up to "." alone; true when the connection is to end."""
        text = bytearray()
        line = self._read_line(raw=True)
        if self._perform(self.peer._action("BODY")):
            self.conn.messages.append(bytes(line))
            return True
        while line not in (b".\r\n", b".\n"):
            text += line
            line = self._read_line(raw=True)
        self.conn.messages.append(bytes(text))
        reply = self.peer._action("END")
        if isinstance(reply, str) and reply.startswith("2"):
            self.conn.accepted.append(bytes(text))
        return self._perform(reply)

    def _read_line(self, raw=False, until=None):
        """One line up to a line feed; without its line feed (and one CR before it) unless raw.
        Raises _Closed when the client leaves or the time (`until`, else the deadline) is up."""
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line = bytes(self.buffer[:end + 1])
                del self.buffer[:end + 1]
                if raw:
                    return line
                line = line[:-1]
                return line[:-1] if line.endswith(b"\r") else line
            if self.peer._time_up() or (until is not None and time.monotonic() > until):
                raise _Closed()
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                raise _Closed()
            if not chunk:
                raise _Closed()
            self.buffer += chunk

    def _listen_silently(self, until):
        """Answers nothing, but records what arrives, until the client leaves or `until`."""
        try:
            while True:
                self.conn.commands.append(self._read_line(until=until))
        except _Closed:
            pass

    def _send(self, reply):
        try:
            self.sock.sendall(("\r\n".join(reply.split("\n")) + "\r\n").encode("utf-8"))
        except OSError:
            raise _Closed()
