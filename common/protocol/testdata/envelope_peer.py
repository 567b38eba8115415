"""Independent envelope codec for the tests, on the Python protobuf library.

    envelope_peer.py PB_DIR decode < hex lines   -> one canonical JSON line per envelope
    envelope_peer.py PB_DIR encode < JSON lines  -> one hex line per envelope

PB_DIR holds the Python modules protoc generated from the wire schema. A line that cannot be handled
becomes "ERROR <text>", so one bad case does not hide the others.
"""

import json
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import json_format  # noqa: E402

import messages_v1_pb2  # noqa: E402


def decode(line):
    envelope = messages_v1_pb2.MessageEnvelope()
    envelope.ParseFromString(bytes.fromhex(line))
    as_dict = json_format.MessageToDict(envelope, preserving_proto_field_name=True)
    return json.dumps(as_dict, sort_keys=True, separators=(",", ":"))


def encode(line):
    envelope = json_format.Parse(line, messages_v1_pb2.MessageEnvelope())
    return envelope.SerializeToString(deterministic=True).hex()


def main():
    handle = {"decode": decode, "encode": encode}[sys.argv[2]]
    for line in sys.stdin:
        line = line.strip()
        try:
            print(handle(line))
        except Exception as error:  # reported per line, checked by the caller
            print("ERROR " + type(error).__name__ + ": " + str(error).replace("\n", " "))


if __name__ == "__main__":
    main()
