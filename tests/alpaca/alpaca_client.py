# SPDX-License-Identifier: MIT
"""An Alpaca client on Python's standard library alone, as the tests of
zanalpaca use it: the device and management APIs over HTTP (JSON and
ImageBytes) and discovery over UDP (IPv4 broadcast, IPv6 multicast).
"""
import array
import http.client
import json
import socket
import struct
import sys
import time
import urllib.parse

DISCOVERY_MESSAGE = b"alpacadiscovery1"
DISCOVERY_GROUP = "ff12::a1:9aca"
IMAGEBYTES = "application/imagebytes"


class Reply:
    """One HTTP answer: status, headers, body, and the JSON when it is JSON."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.json = None
        if headers.get("content-type", "").startswith("application/json"):
            self.json = json.loads(body)

    @property
    def value(self):
        assert self.status == 200 and self.json is not None, (self.status, self.body[:300])
        assert self.json["ErrorNumber"] == 0, self.json
        return self.json.get("Value")

    @property
    def error(self):
        """(ErrorNumber, ErrorMessage) of a 200 JSON answer."""
        assert self.status == 200 and self.json is not None, (self.status, self.body[:300])
        return self.json["ErrorNumber"], self.json["ErrorMessage"]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class ImageBytes:
    """An ImageBytes answer taken apart."""

    HEADER = struct.Struct("<11i")

    def __init__(self, body):
        fields = self.HEADER.unpack_from(body)
        (self.metadata_version, self.error_number, self.client_transaction_id,
         self.server_transaction_id, self.data_start, self.image_element_type,
         self.transmission_element_type, self.rank, self.dimension1, self.dimension2,
         self.dimension3) = fields
        self.data = body[self.data_start:]

    @property
    def message(self):
        return self.data.decode("utf-8")

    def rows(self):
        """The pixels as rows (rows[y][x]) from the x-major UInt16 body."""
        assert self.transmission_element_type == 8 and self.rank == 2
        width, height = self.dimension1, self.dimension2
        values = array.array("H")
        values.frombytes(self.data)
        if sys.byteorder != "little":
            values.byteswap()
        assert len(values) == width * height, (len(values), width, height)
        return [values[y::height] for y in range(height)]


def json_rows(value):
    """The rows (rows[y][x]) of a JSON image, whose Value is indexed [x][y]."""
    width, height = len(value), len(value[0])
    return [[value[x][y] for x in range(width)] for y in range(height)]


class AlpacaClient:
    """Requests to one server; a new connection for each, as simple clients do."""

    def __init__(self, port, host="127.0.0.1", timeout=60):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.transaction = 0

    def request(self, method, path, fields=None, headers=None, body=None):
        """One HTTP request; GET fields go in the query, PUT fields in a form."""
        headers = dict(headers or {})
        if fields is not None and method == "GET":
            path += "?" + urllib.parse.urlencode(fields)
        elif fields is not None:
            body = urllib.parse.urlencode(fields).encode()
            headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def _fields(self, fields):
        """The fields with the next ClientTransactionID, unless they have one."""
        self.transaction += 1
        return {"ClientTransactionID": self.transaction, **fields}

    def get(self, device, member, **fields):
        return self.request("GET", f"/api/v1/camera/{device}/{member}", self._fields(fields))

    def put(self, device, member, **fields):
        return self.request("PUT", f"/api/v1/camera/{device}/{member}", self._fields(fields))

    def value(self, device, member, **fields):
        return self.get(device, member, **fields).value

    def set(self, device, member, **fields):
        reply = self.put(device, member, **fields)
        assert reply.status == 200 and reply.json["ErrorNumber"] == 0, (member, reply.json)
        return reply

    def management(self, path, **fields):
        return self.request("GET", f"/management/{path}", self._fields(fields))

    def connect(self, device):
        self.set(device, "connected", Connected="true")

    def wait_image(self, device, timeout=60):
        """Waits until ImageReady, failing at an error state."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.value(device, "imageready"):
                return
            state = self.value(device, "camerastate")
            assert state != 5, f"camera {device} in error: {self.get(device, 'camerastate').json}"
            time.sleep(0.02)
        raise AssertionError(f"camera {device}: no image within {timeout} s")

    def image_bytes(self, device):
        reply = self.request("GET", f"/api/v1/camera/{device}/imagearray", self._fields({}),
                             headers={"Accept": f"{IMAGEBYTES}, application/json"})
        assert reply.status == 200, reply.status
        assert reply.headers["content-type"] == IMAGEBYTES, reply.headers
        return ImageBytes(reply.body)

    def image_json(self, device):
        reply = self.get(device, "imagearray")
        value = reply.value
        assert reply.json["Type"] == 2 and reply.json["Rank"] == 2, reply.json.keys()
        return value


def discover(port, address="127.255.255.255", timeout=1.0, family=socket.AF_INET,
             interface=0, want=()):
    """Sends one discovery request and returns [(sender, AlpacaPort)] of every
    answer that arrives within `timeout`, or as soon as every AlpacaPort in
    `want` has answered (so a slow server has the whole timeout)."""
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        if family == socket.AF_INET:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind(("0.0.0.0", 0))
            s.sendto(DISCOVERY_MESSAGE, (address, port))
        else:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, interface)
            s.bind(("::", 0))
            s.sendto(DISCOVERY_MESSAGE, (address, port, 0, interface))
        answers = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return answers
            s.settimeout(left)
            try:
                data, sender = s.recvfrom(1024)
            except socket.timeout:
                return answers
            answers.append((sender[0], json.loads(data)["AlpacaPort"]))
            if want and set(want) <= {answered for _, answered in answers}:
                return answers


def multicast_interfaces():
    """Indexes of the interfaces an IPv6 multicast can leave by."""
    found = []
    for index, name in socket.if_nameindex():
        try:
            with open(f"/sys/class/net/{name}/flags") as f:
                flags = int(f.read(), 16)
        except OSError:
            continue
        if flags & 0x1 and flags & 0x1000:  # IFF_UP, IFF_MULTICAST
            found.append(index)
    return found
