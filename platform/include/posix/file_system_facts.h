#pragma once

#include <sys/types.h>

// What the POSIX replace knows of the file system that holds a file, from
// the probes of file_probes_posix.h. Each fact says what "cannot tell" (a
// system without the probe) leaves it as, and what the route then does.

// The file system that holds an open file.
struct file_system_facts {
    // FAT (vfat, msdos, fusefat): a rename makes a new 8.3 name, so the file
    // is rewritten in place. Cannot tell: false, and the file is renamed
    // over, as on any other file system; it keeps its content and long name.
    bool renames_alter_names = false;
    // Its files may have NTFS's DOS attributes, which no listing of
    // extended attributes shows (ntfs-3g and lowntfs-3g, a FUSE mount that
    // names no subtype; the ntfs3 driver): read_dos_attributes asks. Cannot
    // tell: false, and after a rename the new file has the DOS attributes
    // that NTFS sets on any new file.
    bool may_hold_dos_attributes = false;
    // Every listing of extended attributes fails with EIO there, though the
    // files hold none (rclone): a file there is taken as holding none.
    // Cannot tell: false, and the listing's EIO fails the call.
    bool attribute_listing_fails = false;
    // An archive mount (archivemount), whose renames keep the old content.
    // Cannot tell: false; the check of the name after the rename still
    // catches a rename that did not take effect, and rewrites in place.
    bool renames_lose_content = false;
    // Its directories may ignore case (FAT, exFAT, NTFS, SMB, FUSE), so the
    // name the directory lists is looked for. Cannot tell: false, and the
    // rename goes onto the name as passed.
    bool may_ignore_case = false;
    // Its inode numbers tell a file across a rename; FUSE may number names
    // instead, and then the content tells. Cannot tell: false, and the
    // content tells.
    bool numbers_files = true;
    // Its directories may fold case one by one (ext4, f2fs), which the
    // directory's flags tell. Cannot tell: false.
    bool directories_may_fold_case = false;
    // An open file may stand in the way of a rename over it, or change it:
    // a path-based FUSE daemon (libfuse's high-level API) first hides an open
    // file that a rename replaces under a name of its own (.fuse_hidden*),
    // which exfat-fuse and smbnetfs refuse and archivemount stores wrongly.
    // There the replace holds the old file across the rename by a path
    // descriptor (O_PATH), which no daemon sees as an open. Cannot tell:
    // true, and, with no O_PATH either, the old file is closed before the
    // rename: its directory, name and first bytes are what is held then, a
    // refused rename reopens it by name (checked by its bytes), and a rename
    // that reported success without taking effect is "Unable to write".
    bool opens_block_renames = true;
    // A write open may copy the file up to a new inode (overlayfs, whose
    // lower layer is read-only): the file found under the name after it,
    // holding the bytes read, is then the file held. Cannot tell: false, and
    // a file whose number changed at the write open is refused.
    bool copies_up = false;
};

// The directory that holds the file.
struct directory_facts {
    // Allows no removal or rename (chattr +a; the BSDs' and macOS's uappnd
    // and sappnd, in st_flags): no temporary file may be made there. Cannot
    // tell: true, and a temporary file is made as anywhere; where the directory
    // then refuses its rename and its removal, the run says "Unable to
    // write" and the temporary file stays.
    bool allows_removal = true;
    // A case-folding directory (ext4, f2fs). Cannot tell: false.
    bool ignores_case = false;
    mode_t mode = 0;
    uid_t owner = 0;
    bool known = false; // false where even its status could not be read
};
