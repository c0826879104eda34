// Lines of a kernel file, read one by one through a buffer of fixed size, so
// that reading the kernel's accounts while the program runs allocates
// nothing. A line too long for the buffer is passed over whole.
#ifndef STEADYLOAD_KERNEL_LINES_H
#define STEADYLOAD_KERNEL_LINES_H

#include <cstddef>

struct line_reader {
	int file;
	bool failed; // reading failed, as opposed to the file ending
	bool skipping;
	std::size_t start;
	std::size_t end;
	// Long enough for any line of /proc/self/cgroup and for every mount line
	// of a cgroup file system; longer lines (overlay mounts with many
	// layers) are of no interest. One byte stays free to end a last line
	// that has no line feed, so a line of up to 8190 bytes is read.
	char buffer[8192];
};

// False when the file cannot be opened.
bool open_lines(const char *path, line_reader *reader);

// The next line, its line feed replaced by the end of the text, valid until
// the next call; false after the last one, or when reading failed, which
// sets `failed`.
bool next_line(line_reader *reader, char **line);

void close_lines(line_reader *reader);

#endif
