#pragma once

// The steps that both replace twins (replace_file_posix.cpp and
// replace_file_win32.cpp) come to, named once.

#include "replace_file.h"

// How a step of making the temporary file went: `ok` lets the next one go.
enum class temporary_step { ok, not_creatable, attributes_not_kept, failed };

// What the rename path came to: a status, or a file that must be rewritten
// in place (for a missing file: one that cannot be made here).
enum class rename_outcome { replaced, cannot_open, cannot_write, in_place };

// Where a temporary file could not be made ready: rewritten in place where
// none can be made here or it cannot be given what the old file carries.
inline rename_outcome outcome_of(temporary_step failed_step)
{
    return failed_step == temporary_step::failed ? rename_outcome::cannot_write
                                                 : rename_outcome::in_place;
}

// The status that an outcome other than `in_place` reports.
inline replace_status status_of(rename_outcome outcome)
{
    switch (outcome) {
    case rename_outcome::replaced:
        return replace_status::replaced;
    case rename_outcome::cannot_open:
        return replace_status::cannot_open;
    case rename_outcome::cannot_write:
    case rename_outcome::in_place:
        break;
    }
    return replace_status::cannot_write;
}
