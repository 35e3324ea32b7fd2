#pragma once

// The replace's one policy, shared by both platforms: from the facts about
// the old file, its directory and its file system, which route the rewrite
// takes. Each platform gathers the facts (replace_file_posix.cpp with
// file_probes_posix.h, replace_file_win32.cpp); what is known only by trying (a
// directory that takes no new file, an owner or attribute refused, a rename
// refused) becomes a fact too, and the route is asked again, so that every
// fallback and every refusal comes from here.
//
// Refused (cannot_open, nothing changed): a file that is not a regular
// one; one that NTFS marks read-only; in a directory another user may
// write (POSIX), one whose other hard links that user could have made to a
// file they may not write, and one with set-user-ID, set-group-ID or a
// file capability, which is no data image there.
//
// When the file is rewritten in place instead
//
//   Where a rename would break what users rely on, or cannot be made, the
//   file is rewritten where it is: the new bytes first, then truncated to
//   `size`, then flushed. A crash or a write that fails part way through
//   that can leave a mix; the rename path cannot. Any temporary file is
//   gone first; the held file is written through its own descriptor (POSIX)
//   or the handle opened for it (Windows). The cases below are the table of
//   route_for; what each platform cannot tell of them is said, fact by
//   fact, in file_probes_posix.h and file_system_facts.h.
//
//   On both: the file has other hard links; it has metadata that cannot be
//   set on the temporary file (another user's owner, on POSIX a security.*
//   attribute only root may set, on Windows a security descriptor or a
//   stream that cannot be read or copied); no new file can be made in its
//   directory while the file itself is writable; no temporary name fits beside
//   it; it is a link whose final file cannot be named.
//
//   POSIX also: an owner that the user namespace cannot map; a directory
//   that allows no removal or rename (Linux's chattr +a), where a temporary
//   file could never be removed again, and an archive mount (archivemount),
//   whose renames keep the old content (a missing file in either is created
//   directly, written and flushed); another user's file in a sticky
//   directory that is not the process's own either, for a process without
//   CAP_FOWNER, which could neither rename nor remove a temporary file
//   owned by that user; a rename that reported success while the name still
//   holds the old content (the temporary file goes first); a mount point (a
//   file bind-mounted over the name). Only "not supported", and refusals
//   that mean a name or value cannot be set, lead here from the extended
//   attributes; an I/O error reading them is cannot_write.
//
//   Windows also: an encrypted file (its key belongs to its user); a move
//   that still fails after about a second of retries because another
//   program holds the file without sharing its deletion, or the directory's
//   rights allow writing the file but not replacing it.
//

#include <optional>

#include "replace_file.h"

enum class replace_route {
    rename_over,      // a temporary file, written, flushed and renamed over the name
    rewrite_in_place, // the new bytes over the old file's, truncated, fsynced
    create_directly,  // a missing file made under its own name, written and flushed
    cannot_open,      // refused: replace_status::cannot_open, nothing changed
    cannot_write,     // refused: replace_status::cannot_write, nothing changed
};

// Each fact but `exists` is an obstacle, false for a plain file in a plain
// directory; a platform that cannot tell a fact leaves it false, which renames
// over the file as on any other system (the header of file_probes_posix.h
// says, fact by fact, what that keeps).
struct replace_facts {
    // What the name holds.
    bool exists = false;             // a file, opened for writing
    bool not_regular = false;        // ... but not a regular one
    bool dos_read_only = false;      // ... that NTFS marks read-only, which Windows never writes
    bool links_untrusted = false;    // ... with other hard links another user could have made
    bool set_id = false;             // ... set-id or capable, in a directory others may write
    bool dangling_link = false;      // none, but the name is a link to nowhere
    bool final_name_unknown = false; // of the file a rename must replace (Windows: a link's)
    bool other_links = false;        // other hard links, which would keep the old content
    bool owner_unknown = false;      // an owner or group this user namespace cannot map
    bool encrypted = false;          // Windows: its key belongs to its user
    // Its directory and file system.
    bool temporary_name_too_long = false;
    bool renames_alter_names = false;   // FAT: a new 8.3 name; lowntfs-3g: the case passed
    bool renames_lose_content = false;  // an archive mount, or a rename seen not to take effect
    bool directory_append_only = false; // a temporary file would stay
    bool temporary_unremovable = false; // a sticky directory would keep another's file
    bool directory_unflushable = false; // no rename there can be made durable
    // Found by trying.
    bool no_new_file = false;          // the directory took no temporary file
    bool metadata_refused = false;     // an owner, mode, attribute or stream refused
    bool name_not_replaceable = false; // a mount point, another mount, held open
};

// The route the facts lead to.
replace_route route_for(const replace_facts& facts);

// What a rename attempt comes to: a status, or none where it found a fact
// and the temporary file is gone, so that the route is asked again.
using replace_attempt = std::optional<replace_status>;

// Records the fact found by trying and removes the temporary file, with
// the platform's remove_temporary; a temporary file that cannot be removed
// is a failure to report.
template <typename Temporary> replace_attempt found_by_trying(bool& fact, Temporary& temporary)
{
    fact = true;
    if (remove_temporary(temporary))
        return std::nullopt;
    return replace_status::cannot_write;
}

// Takes the route the facts lead to, and asks again after each attempt at
// a rename that found a fact (four are more than any replace finds):
// `rename()` returns an attempt, `in_place()` and `directly()` a status.
template <typename Rename, typename InPlace, typename Directly>
replace_status follow_route(const replace_facts& facts, Rename rename, InPlace in_place,
                            Directly directly)
{
    for (int asked = 0; asked < 4; ++asked) {
        switch (route_for(facts)) {
        case replace_route::rename_over:
            if (const replace_attempt done = rename())
                return *done;
            break;
        case replace_route::rewrite_in_place:
            return in_place();
        case replace_route::create_directly:
            return directly();
        case replace_route::cannot_open:
            return replace_status::cannot_open;
        case replace_route::cannot_write:
            return replace_status::cannot_write;
        }
    }
    return replace_status::cannot_write;
}
