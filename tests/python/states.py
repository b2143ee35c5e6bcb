"""Edits of the byte states that __reduce__ gives, for the tests of unpickling: a state is a version byte,
the fields, and the CRC-32C of both (4 bytes, little-endian). Editing the fields and sealing them again
with a fresh checksum, as a hostile writer could, lets the loader's own checks refuse what follows."""

CHECKSUM_BYTES = 4


def _table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_TABLE = _table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ _TABLE[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


def fields(state):
    """The version byte and the fields: the state less its checksum."""
    return state[:-CHECKSUM_BYTES]


def sealed(data):
    """`data` (a version byte and fields) followed by its checksum."""
    return bytes(data) + crc32c(data).to_bytes(CHECKSUM_BYTES, "little")


def unchecked(state):
    """The version-1 form of a state, as states were written before the checksum: version byte 1, the
    same fields, no checksum."""
    return b"\x01" + fields(state)[1:]
