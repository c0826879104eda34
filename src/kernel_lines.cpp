// Lines of a kernel file through a buffer of fixed size.
#include "kernel_lines.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

bool open_lines(const char *path, line_reader *reader)
{
	reader->failed = false;
	reader->skipping = false;
	reader->start = 0;
	reader->end = 0;
	reader->file = open(path, O_RDONLY | O_CLOEXEC);
	return reader->file != -1;
}

void close_lines(line_reader *reader)
{
	// Nothing was written, so closing loses nothing.
	(void)close(reader->file);
}

bool next_line(line_reader *reader, char **line)
{
	for (;;) {
		char *begin = reader->buffer + reader->start;
		std::size_t held = reader->end - reader->start;
		char *feed = static_cast<char *>(std::memchr(begin, '\n', held));
		if (feed != nullptr) {
			*feed = '\0';
			reader->start += static_cast<std::size_t>(feed - begin) + 1;
			if (!reader->skipping) {
				*line = begin;
				return true;
			}
			reader->skipping = false;
			continue;
		}
		// Keep the start of the line and read on behind it; the last byte
		// stays free to end a last line that has no line feed.
		if (held == sizeof reader->buffer - 1) {
			reader->skipping = true;
			held = 0;
		}
		std::memmove(reader->buffer, begin, held);
		reader->start = 0;
		reader->end = held;
		const ssize_t got =
		        read(reader->file, reader->buffer + held, sizeof reader->buffer - 1 - held);
		if (got == -1 && errno == EINTR)
			continue;
		if (got == -1) {
			reader->failed = true;
			return false;
		}
		if (got == 0) {
			if (held == 0 || reader->skipping)
				return false;
			reader->buffer[held] = '\0';
			reader->start = held;
			*line = reader->buffer;
			return true;
		}
		reader->end = held + static_cast<std::size_t>(got);
	}
}
