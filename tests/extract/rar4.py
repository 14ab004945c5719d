"""Writes RAR 4 archives with stored (uncompressed) members.

No RAR writer ships with Debian, so the tests make their RAR archives with
this: the marker block, the archive header, one file header per member (with
its header CRC and data CRC) followed by the member's data, and the end block.
Members can be directories, Unix symbolic links (the target is the data) and
encrypted (the flag only: the data stay as given).
"""

import struct
import zlib
from dataclasses import dataclass

MARKER = b"Rar!\x1a\x07\x00"

HEAD_ARCHIVE = 0x73
HEAD_FILE = 0x74
HEAD_END = 0x7B

FLAG_ENCRYPTED = 0x0004
FLAG_DIRECTORY = 0x00E0  # all dictionary bits set
FLAG_LONG_BLOCK = 0x8000  # a data area follows the header

HOST_UNIX = 3
METHOD_STORE = 0x30
VERSION_NEEDED = 29

DOS_TIME = ((2024 - 1980) << 25) | (1 << 21) | (1 << 16)  # 2024-01-01 00:00:00

S_IFDIR = 0o040000
S_IFREG = 0o100000
S_IFLNK = 0o120000


@dataclass
class Member:
    name: str
    data: bytes = b""
    mode: int = 0o644
    directory: bool = False
    link: str = ""  # a symbolic link's target
    encrypted: bool = False
    # RAR 5 only: a redirection record naming another member, as (kind,
    # target); kind 4 is a hard link, 5 a file copy. The member keeps `data`
    # out of the archive but gives their length as its size, as RAR does.
    redirect: tuple = ()


def _block(head_type: int, flags: int, body: bytes) -> bytes:
    """A block header: CRC16 (low half of CRC32), type, flags, size, body."""
    rest = struct.pack("<BHH", head_type, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(rest) & 0xFFFF) + rest


def _file_block(member: Member) -> bytes:
    if member.directory:
        attributes, data = S_IFDIR | (member.mode & 0o7777), b""
    elif member.link:
        attributes, data = S_IFLNK | 0o777, member.link.encode()
    else:
        attributes, data = S_IFREG | (member.mode & 0o7777), member.data
    flags = FLAG_LONG_BLOCK
    if member.directory:
        flags |= FLAG_DIRECTORY
    if member.encrypted:
        flags |= FLAG_ENCRYPTED
    name = member.name.encode()
    body = struct.pack(
        "<IIBIIBBHI",
        len(data),  # packed size: stored, so the same
        len(data),  # unpacked size
        HOST_UNIX,
        zlib.crc32(data),
        DOS_TIME,
        VERSION_NEEDED,
        METHOD_STORE,
        len(name),
        attributes,
    ) + name
    return _block(HEAD_FILE, flags, body) + data


def build(members: list[Member]) -> bytes:
    """The whole archive holding `members` in order."""
    archive = MARKER + _block(HEAD_ARCHIVE, 0, bytes(6))
    for member in members:
        archive += _file_block(member)
    return archive + _block(HEAD_END, 0x4000, b"")
