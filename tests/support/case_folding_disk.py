#!/usr/bin/env python3
"""Shows a folder at a mount point as a FAT, exFAT or NTFS stick shows its
files through their FUSE drivers: a name opens the entry it matches in any
case (and a short name such as INTERV~1.WAV opens the long name it stands
for), a listing shows each entry as it was made, and every spelling of a
name has an inode number of its own.

    case_folding_disk.py FOLDER MOUNTPOINT

Runs in the foreground until unmounted (fusermount -u MOUNTPOINT). Names are
bytes: they need not be UTF-8.
"""

import os
import re
import sys

from fusepy import FUSE, Operations

# Every byte is one character, so a name's bytes pass through unchanged.
ENCODING = 'latin-1'

SHORT_NAME = re.compile(rb'^([^.~]{1,6})~1\.([^.]{1,3})$', re.IGNORECASE)


def fold(name):
    return name.decode('utf-8', 'surrogateescape').lower()


def short_name_match(name, entries):
    """The first entry (in sorted order) that the short name stands for."""
    short = SHORT_NAME.match(name)
    if not short:
        return None
    stem, extension = short.group(1).upper(), short.group(2).upper()
    for entry in sorted(entries):
        entry_stem, _, entry_extension = entry.rpartition(b'.')
        if entry_stem.replace(b' ', b'').upper().startswith(stem) and entry_extension.upper().startswith(extension):
            return entry
    return None


class CaseFoldingDisk(Operations):
    use_ns = True

    def __init__(self, root):
        self.root = os.fsencode(os.path.realpath(root))

    def _entry(self, folder, name):
        """The entry of the folder that the name opens, or None."""
        if os.path.lexists(os.path.join(folder, name)):
            return name
        try:
            entries = os.listdir(folder)
        except OSError:
            return None
        for entry in entries:
            if fold(entry) == fold(name):
                return entry
        return short_name_match(name, entries)

    def _real(self, path):
        real = self.root
        for name in path.encode(ENCODING).split(b'/'):
            if name:
                real = os.path.join(real, self._entry(real, name) or name)
        return real

    def _real_new(self, path):
        """For a name to be made: an entry it folds to, else the name itself."""
        folder, _, name = path.encode(ENCODING).rpartition(b'/')
        real_folder = self._real(folder.decode(ENCODING))
        return os.path.join(real_folder, self._entry(real_folder, name) or name)

    def getattr(self, path, fh=None):
        info = os.lstat(self._real(path))
        attributes = {key: getattr(info, key) for key in ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size')}
        attributes.update({key: getattr(info, key + '_ns') for key in ('st_atime', 'st_mtime', 'st_ctime')})
        return attributes

    def readdir(self, path, fh):
        return ['.', '..'] + [entry.decode(ENCODING) for entry in os.listdir(self._real(path))]

    def readlink(self, path):
        return os.readlink(self._real(path)).decode(ENCODING)

    def statfs(self, path):
        info = os.statvfs(self._real(path))
        return {key: getattr(info, key) for key in
                ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files', 'f_flag',
                 'f_frsize', 'f_namemax')}

    def mkdir(self, path, mode):
        os.mkdir(self._real_new(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def unlink(self, path):
        os.unlink(self._real(path))

    def rename(self, old, new):
        os.rename(self._real(old), self._real_new(new))

    def link(self, target, source):
        os.link(self._real(source), self._real_new(target))

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), ns=times)

    def truncate(self, path, length, fh=None):
        os.truncate(self._real(path), length)

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._real_new(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    # Nothing is cached by the kernel: a change made beside the mount (in
    # FOLDER) shows at once.
    FUSE(CaseFoldingDisk(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True, encoding=ENCODING,
         attr_timeout=0, entry_timeout=0, negative_timeout=0)
