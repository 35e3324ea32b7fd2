/*
 * Keeps the setups as rows of function pointers and flags, which setup_named looks up by name. A
 * row's `make` works on a folder that already holds the target, and content_path then tells where
 * the content lies.
 */
#include "setups.h"

#include <stdexcept>

#include "kept_properties.h"
#include "users.h"

namespace {

std::vector<std::string> none(const std::string&) { return {}; }
std::vector<std::string> the_second_name(const std::string& target)
{
    return {second_name(target)};
}
std::vector<std::string> the_subfolder(const std::string&) { return {"sub"}; }

void leave_as_laid_out(const fs::path&, const std::string&) {}

void add_second_link(const fs::path& folder, const std::string& target)
{
    fs::create_hard_link(folder / target, folder / second_name(target));
}

void move_into_subfolder(const fs::path& folder, const std::string& target)
{
    // The rename frees the target's name for the link. The link's text is relative, so
    // "level1.pln" leads to "sub/level1.pln" wherever the folder lies.
    fs::create_directory(folder / "sub");
    fs::rename(folder / target, folder / "sub" / target);
    fs::create_symlink(fs::path("sub") / target, folder / target);
}

void seal_as_drop_box(const fs::path& folder, const std::string&)
{
    hand_to_unprivileged(folder);
    make_drop_box(folder);
}

void give_acl(const fs::path& folder, const std::string& target)
{
    set_attribute(folder / target, "system.posix_acl_access", acl_with_named_user_and_wide_mask());
}

const setup setups[] = {
    {"plain", leave_as_laid_out, "", none, false, false},
    {"hard_linked", add_second_link, "", the_second_name, true, false},
    {"linked_into_subfolder", move_into_subfolder, "sub", the_subfolder, false, false},
    {"drop_box", seal_as_drop_box, "", none, false, true},
    {"with_acl", give_acl, "", none, false, false},
};

} // namespace

const setup& setup_named(const char* name)
{
    for (const setup& s : setups)
        if (std::string(s.name) == name)
            return s;
    throw std::invalid_argument(std::string("no setup ") + name);
}

fs::path content_path(const setup& s, const fs::path& folder, const std::string& target)
{
    // An empty `content_in` is told by its first character, so the pointer must not be null.
    return *s.content_in ? folder / s.content_in / target : folder / target;
}

std::string second_name(const std::string& target)
{
    // The extension brings its dot: "level1.pln" gives "copy.pln", and a name without an extension
    // gives "copy".
    return "copy" + fs::path(target).extension().string();
}
