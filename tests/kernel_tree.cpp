/*
 * Makes a uniquely named folder, fills it by paths relative to its root, creating parent folders
 * as needed, and removes it on destruction. Setup failures throw, so no test reads a half-made
 * tree.
 */
#include "kernel_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

kernel_tree::kernel_tree(const std::string &name)
{
	std::string pattern = (fs::temp_directory_path() / ("steadyload-test-" + name + "-XXXXXX")).string();
	// mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
	std::vector<char> text(pattern.begin(), pattern.end());
	text.push_back('\0');
	if (mkdtemp(text.data()) == nullptr)
		throw std::runtime_error("mkdtemp " + pattern);
	root = text.data();
}

kernel_tree::~kernel_tree()
{
	// With an error code, a failed removal does not throw out of the destructor.
	std::error_code ignored;
	fs::remove_all(root, ignored);
}

std::string kernel_tree::at(const std::string &path) const
{
	return root + "/" + path;
}

void kernel_tree::write(const std::string &path, const std::string &text) const
{
	const fs::path file = at(path);
	fs::create_directories(file.parent_path());
	std::ofstream out(file, std::ios::binary | std::ios::trunc);
	out << text;
	// Closing flushes first, so the check below also sees errors from buffered output.
	out.close();
	if (!out)
		throw std::runtime_error("writing " + file.string());
}

void kernel_tree::copy(const std::string &from, const std::string &path) const
{
	const fs::path to = at(path);
	fs::create_directories(to.parent_path());
	fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}
