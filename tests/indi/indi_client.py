# SPDX-License-Identifier: MIT
"""A small INDI client: speaks INDI's XML over TCP, as KStars or PHD2 do.

The server sends a stream of XML elements with no enclosing root; a reader
thread parses them as they come and keeps the latest state of every
property, the messages and the BLOBs. Tests wait on conditions over that
state, never on fixed sleeps.
"""
import base64
import socket
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

KINDS = ("Text", "Number", "Switch", "Light", "BLOB")


class Property:
    def __init__(self, kind, element):
        self.kind = kind
        self.device = element.get("device")
        self.name = element.get("name")
        self.state = element.get("state")
        self.values = {}
        self.update(element)

    def update(self, element):
        if element.get("state"):
            self.state = element.get("state")
        for child in element:
            name = child.get("name")
            text = (child.text or "").strip()
            if self.kind == "Number":
                self.values[name] = float(text)
            elif self.kind != "BLOB":
                self.values[name] = text

    def __repr__(self):
        return f"{self.device}.{self.name} [{self.state}] {self.values}"


class IndiClient:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.props = {}
        self.messages = []  # (device, text)
        self.blobs = []  # (device, property, format, bytes)
        self.deleted = []  # (device, property or None)
        self.elements = []  # (tag, device, property) of every element, in order
        self.history = []  # (device, property, state) of every update, in order
        # time.monotonic() when the end of each BLOB element reached the
        # socket, before it is parsed
        self.arrivals = []
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.send('<getProperties version="1.7"/>')

    # ---- sending ----
    def send(self, text):
        self.sock.sendall(text.encode())

    def _new_vector(self, kind, device, name, values):
        items = "".join(
            f"<one{kind} name={quoteattr(k)}>{escape(str(v))}</one{kind}>"
            for k, v in values.items())
        self.send(f"<new{kind}Vector device={quoteattr(device)} name={quoteattr(name)}>"
                  f"{items}</new{kind}Vector>")

    def set_switch(self, device, name, values):
        self._new_vector("Switch", device, name, values)

    def set_number(self, device, name, values):
        self._new_vector("Number", device, name, values)

    def set_text(self, device, name, values):
        self._new_vector("Text", device, name, values)

    def enable_blob(self, device, mode="Also"):
        self.send(f"<enableBLOB device={quoteattr(device)}>{mode}</enableBLOB>")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    # ---- receiving ----
    def _read(self):
        parser = ET.XMLPullParser(events=("start", "end"))
        parser.feed("<stream>")
        depth = 0
        end_tag = b"</setBLOBVector>"
        tail = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    break
                ends = (tail + data).count(end_tag)
                if ends:
                    with self.cond:
                        self.arrivals.extend([time.monotonic()] * ends)
                tail = (tail + data)[-(len(end_tag) - 1):]
                parser.feed(data)
                for event, element in parser.read_events():
                    if event == "start":
                        depth += 1
                        continue
                    depth -= 1
                    if depth == 1:
                        self._take(element)
                        element.clear()
        except (OSError, ET.ParseError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _take(self, element):
        tag = element.tag
        with self.cond:
            device = element.get("device")
            self.elements.append((tag, device, element.get("name")))
            message = element.get("message")
            if message:
                self.messages.append((device, message))
            if tag == "message":
                pass
            elif tag == "delProperty":
                name = element.get("name")
                self.deleted.append((device, name))
                for key in list(self.props):
                    if key[0] == device and (name is None or key[1] == name):
                        del self.props[key]
            elif tag.startswith("def") and tag.endswith("Vector"):
                kind = tag[3:-6]
                self.props[(device, element.get("name"))] = Property(kind, element)
                self.history.append((device, element.get("name"), element.get("state")))
            elif tag.startswith("set") and tag.endswith("Vector"):
                kind = tag[3:-6]
                self.history.append((device, element.get("name"), element.get("state")))
                prop = self.props.get((device, element.get("name")))
                if prop is not None:
                    prop.update(element)
                if kind == "BLOB":
                    for blob in element:
                        if blob.tag != "oneBLOB" or not int(blob.get("size", "0")):
                            continue
                        data = base64.b64decode("".join((blob.text or "").split()))
                        self.blobs.append((device, element.get("name"), blob.get("format"),
                                           data))
            self.cond.notify_all()

    # ---- waiting ----
    def wait(self, predicate, timeout=30.0, what="condition"):
        """Waits until predicate() (called under the lock) is true."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = predicate()
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    exposures = [p for k, p in self.props.items() if k[1] == "CCD_EXPOSURE"]
                    raise AssertionError(
                        f"{'connection closed' if self.closed else 'timed out'} waiting for "
                        f"{what}; messages: {self.messages[-8:]}; exposures: {exposures}")
                # Also wakes now and then for conditions on files.
                self.cond.wait(min(left, 0.2))

    def prop(self, device, name, timeout=30.0):
        return self.wait(lambda: self.props.get((device, name)), timeout,
                         f"property {device}.{name}")

    def wait_state(self, device, name, states, timeout=30.0):
        if isinstance(states, str):
            states = (states,)

        def check():
            p = self.props.get((device, name))
            return p if p is not None and p.state in states else None

        return self.wait(check, timeout, f"{device}.{name} in {states}")

    def wait_history(self, device, name, state, timeout=30.0):
        """Waits until the property has been in `state`, even if it is gone since."""
        return self.wait(lambda: (device, name, state) in self.history, timeout,
                         f"{device}.{name} to have been {state}")

    def wait_message(self, device, fragment, timeout=30.0, start=0):
        def check():
            for d, text in self.messages[start:]:
                if (device is None or d == device) and fragment in text:
                    return text
            return None

        return self.wait(check, timeout, f"message '{fragment}'")

    def next_blob(self, device, start, timeout=60.0):
        """The first BLOB of `device` after the first `start` BLOBs."""
        def check():
            for i, blob in enumerate(self.blobs):
                if i >= start and blob[0] == device:
                    return blob
            return None

        return self.wait(check, timeout, f"an image from {device}")

    def value(self, device, name, element):
        """The element's value, or None while the property is not defined."""
        prop = self.props.get((device, name))
        return None if prop is None else prop.values.get(element)

    def devices(self):
        with self.cond:
            return sorted({key[0] for key in self.props})
