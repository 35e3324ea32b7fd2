// zerofill: creates empty.til, a data image of 4096 zero bytes, replacing
// any earlier one safely.

#include "data_image.h"
#include "replace_file.h"
#include "standard_streams.h"

namespace {

const char output_path[] = "empty.til";

// The message table: every message, byte for byte, on standard error, and
// the status that a failure ends with. Standard output stays silent. The
// docs' message tables are checked against it
// (tests/artefacts/check_message_tables.py).
// message-table begin
const char cannot_open_message[] = "Unable to open empty.til\n";
const char cannot_write_message[] = "Unable to write empty.til\n";
const char kept_copy_message[] = "Its new content is kept in %s\n";
constexpr int failure_status = 1;
// message-table end

// Zero-initialised static storage: the image costs no allocation.
const unsigned char blank_image[data_image_size] = {};

// Prints a failure message. Should that fail too, the exit status still
// tells.
int fail(const char* message)
{
    (void)write_standard_error(message);
    return failure_status;
}

// Says that the old empty.til is gone and its new content kept beside its
// name, where it is.
int fail_keeping(const held_file& output)
{
    const int status = fail(cannot_write_message);
    if (output.kept_copy[0] != '\0') {
        static char line[sizeof kept_copy_message + sizeof output.kept_copy];
        (void)write_standard_error(
            with_name(kept_copy_message, output.kept_copy, line, sizeof line));
    }
    return status;
}

} // namespace

int main(int, char**)
{
    held_file output;
    switch (replace_file(output_path, blank_image, data_image_size, output)) {
    case replace_status::replaced:
        return 0;
    case replace_status::cannot_open:
        return fail(cannot_open_message);
    case replace_status::cannot_write:
        break;
    }
    return fail_keeping(output);
}
