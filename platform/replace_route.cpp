#include "replace_route.h"

namespace {

// Where a rename cannot serve an existing file: it would break what users
// rely on, or cannot be made.
bool rename_cannot_serve(const replace_facts& f)
{
    return f.other_links || f.owner_unknown || f.encrypted || f.final_name_unknown
        || f.temporary_name_too_long || f.renames_alter_names || f.renames_lose_content
        || f.directory_append_only || f.temporary_unremovable || f.directory_unflushable
        || f.no_new_file || f.metadata_refused || f.name_not_replaceable;
}

replace_route route_for_missing(const replace_facts& f)
{
    // A link to nowhere: creating a file where it points is not asked for,
    // and putting a file in its place would lose the link.
    if (f.dangling_link || f.final_name_unknown)
        return replace_route::cannot_open;
    // No temporary file could be removed there again, or renamed at all,
    // or no rename made durable.
    if (f.directory_append_only || f.renames_lose_content || f.directory_unflushable)
        return replace_route::create_directly;
    if (f.no_new_file || f.temporary_name_too_long)
        return replace_route::cannot_open;
    return f.name_not_replaceable ? replace_route::cannot_write : replace_route::rename_over;
}

} // namespace

replace_route route_for(const replace_facts& f)
{
    if (!f.exists)
        return route_for_missing(f);
    if (f.not_regular || f.dos_read_only || f.links_untrusted || f.set_id)
        return replace_route::cannot_open;
    return rename_cannot_serve(f) ? replace_route::rewrite_in_place : replace_route::rename_over;
}
