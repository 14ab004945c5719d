"""Writes RAR 5 archives with stored (uncompressed) members.

The RAR 5 sibling of rar4.py: the signature, the main archive header, one
file header per member (with its header CRC and data CRC) followed by the
member's data, and the end of archive header. Every number in a header is a
variable-length integer (seven bits a byte, low bits first). Members can be
directories, Unix symbolic links (a file system redirection record: the
target is in the header, the member has no data), hard links and file copies
(redirection records of their own kinds, naming another member) and
encrypted (the record only: the data stay as given).
"""

import struct
import zlib

# The members and their Unix modes are the same in both versions.
from rar4 import S_IFDIR, S_IFLNK, S_IFREG, Member

SIGNATURE = b"Rar!\x1a\x07\x01\x00"

HEAD_MAIN = 1
HEAD_FILE = 2
HEAD_END = 5

HFL_EXTRA = 0x0001  # an extra area follows the type-specific fields
HFL_DATA = 0x0002  # a data area follows the header

FHFL_DIRECTORY = 0x0001
FHFL_UTIME = 0x0002
FHFL_CRC32 = 0x0004

EXTRA_CRYPT = 0x01
EXTRA_REDIR = 0x05
REDIR_UNIX_SYMLINK = 1
REDIR_HARDLINK = 4
REDIR_FILE_COPY = 5

HOST_UNIX = 1
METHOD_STORE = 0  # the compression information: version 0, method 0, no dictionary

MTIME = 1704067200  # 2024-01-01 00:00:00 UTC

def vint(number: int) -> bytes:
    out = bytearray()
    while True:
        byte = number & 0x7F
        number >>= 7
        if number:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _header(head_type: int, flags: int, fields: bytes, extra: bytes = b"", data_size=None) -> bytes:
    """A whole header: CRC32 of everything after it, the size, then the rest."""
    if extra:
        flags |= HFL_EXTRA
    if data_size is not None:
        flags |= HFL_DATA
    body = vint(head_type) + vint(flags)
    if extra:
        body += vint(len(extra))
    if data_size is not None:
        body += vint(data_size)
    body += fields + extra
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized


def _record(record_type: int, payload: bytes) -> bytes:
    body = vint(record_type) + payload
    return vint(len(body)) + body


def _file_header(member: Member) -> bytes:
    data = b"" if member.directory or member.link or member.redirect else member.data
    size = len(member.data) if member.redirect else len(data)
    if member.directory:
        attributes = S_IFDIR | (member.mode & 0o7777)
    elif member.link:
        attributes = S_IFLNK | 0o777
    else:
        attributes = S_IFREG | (member.mode & 0o7777)
    flags = FHFL_UTIME | FHFL_CRC32 | (FHFL_DIRECTORY if member.directory else 0)
    name = member.name.encode()
    fields = (
        vint(flags)
        + vint(size)  # unpacked size
        + vint(attributes)
        + struct.pack("<II", MTIME, zlib.crc32(data))
        + vint(METHOD_STORE)
        + vint(HOST_UNIX)
        + vint(len(name))
        + name
    )
    extra = b""
    if member.link:
        target = member.link.encode()
        extra += _record(EXTRA_REDIR, vint(REDIR_UNIX_SYMLINK) + vint(0) + vint(len(target)) + target)
    if member.redirect:
        kind, target = member.redirect
        target = target.encode()
        extra += _record(EXTRA_REDIR, vint(kind) + vint(0) + vint(len(target)) + target)
    if member.encrypted:
        # AES-256, no password check value; salt and IV of zeros.
        extra += _record(EXTRA_CRYPT, vint(0) + vint(0) + bytes([15]) + bytes(16) + bytes(16))
    return _header(HEAD_FILE, 0, fields, extra, data_size=len(data)) + data


def build(members: list[Member]) -> bytes:
    """The whole archive holding `members` in order."""
    archive = SIGNATURE + _header(HEAD_MAIN, 0, vint(0))
    for member in members:
        archive += _file_header(member)
    return archive + _header(HEAD_END, 0, vint(0))
