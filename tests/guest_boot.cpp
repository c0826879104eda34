// Booting the guest for the guest tests, in guest.boot, and ending it, in
// guest.shutdown: the image built or reused, qemu started so that it can
// never outlive the suite, and the guest's systemd up.
#include "guest_boot.h"

#include "debian_root.h"
#include "guest.h"
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string source_dir = STEADYLOAD_SOURCE_DIR;
const std::string build_dir = STEADYLOAD_BUILD_DIR;

// As long as CI gives the whole suite: qemu ends with the ctest that booted
// it, and at guest.shutdown, well before this.
constexpr int guest_lifetime_seconds = 5400;

// The package of this build, made as a user makes it, into `folder`; its
// path, or "".
std::string built_package(const std::string &folder)
{
	std::error_code error;
	fs::remove_all(folder, error);
	fs::create_directories(folder);
	const outcome packaged =
	        run({"cpack", "-G", "DEB", "--config", build_dir + "/CPackConfig.cmake", "-B", folder});
	if (packaged.status != 0) {
		std::cout << "cpack failed: " << packaged.out << packaged.err << "\n";
		return "";
	}
	const auto deb = std::find_if(
	        fs::directory_iterator(folder), fs::directory_iterator(),
	        [](const fs::directory_entry &entry) { return entry.path().extension() == ".deb"; });
	return deb == fs::directory_iterator() ? "" : deb->path().string();
}

void end_qemu()
{
	const pid_t pid = qemu_pid();
	if (pid == 0)
		return;
	qmp("{\"execute\": \"quit\"}");
	for (int i = 0; i < 100 && qemu_pid() == pid; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	if (qemu_pid() == pid)
		kill(pid, SIGKILL);
	for (int i = 0; i < 50 && qemu_pid() == pid; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool fresh_pipe(const std::string &path)
{
	std::error_code error;
	fs::remove(path, error);
	return mkfifo(path.c_str(), 0600) == 0;
}

// Starts qemu under run-qemu, in a session of its own with its output in
// the guest folder, so that ctest, which waits for a test's output to
// close, does not wait for the guest; run-qemu ends it with ctest.
bool start_qemu(const std::string &accel, int processors)
{
	const std::string folder = guest_folder();
	if (!fresh_pipe(folder + "/commands.in") || !fresh_pipe(folder + "/commands.out"))
		return false;
	std::error_code error;
	fs::remove(folder + "/qemu.pid", error);
	fs::remove(folder + "/qmp.sock", error);
	fs::remove(folder + "/console.log", error);
	const std::string smp = std::to_string(processors) + ",maxcpus=" + std::to_string(processors + 2);
	const command qemu{source_dir + "/tests/guest/run-qemu",
	                   std::to_string(getppid()),
	                   std::to_string(guest_lifetime_seconds),
	                   "qemu-system-x86_64",
	                   "-name",
	                   "steadyload-test-guest",
	                   "-machine",
	                   "q35",
	                   "-accel",
	                   accel,
	                   "-cpu",
	                   accel == "kvm" ? "host" : "max",
	                   "-smp",
	                   smp,
	                   "-m",
	                   "1024",
	                   "-nodefaults",
	                   "-no-user-config",
	                   "-display",
	                   "none",
	                   "-nic",
	                   "none",
	                   "-kernel",
	                   folder + "/vmlinuz",
	                   "-initrd",
	                   folder + "/initrd.img",
	                   "-append",
	                   "root=/dev/vda rw console=ttyS0 edd=off",
	                   "-drive",
	                   "file=" + folder + "/root.img,if=virtio,format=raw,snapshot=on",
	                   "-serial",
	                   "file:" + folder + "/console.log",
	                   "-chardev",
	                   "pipe,id=commands,path=" + folder + "/commands",
	                   "-device",
	                   "virtio-serial",
	                   "-device",
	                   "virtserialport,chardev=commands,name=steadyload.commands",
	                   "-qmp",
	                   "unix:" + folder + "/qmp.sock,server=on,wait=off",
	                   "-pidfile",
	                   folder + "/qemu.pid"};
	const pid_t child = fork();
	if (child == -1)
		return false;
	if (child == 0) {
		setsid();
		const int log =
		        open((folder + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (log == -1 || nothing == -1 || dup2(nothing, 0) == -1 || dup2(log, 1) == -1 ||
		    dup2(log, 2) == -1)
			_exit(127);
		// The snapshot of the image, the guest's writes, goes beside it.
		setenv("TMPDIR", folder.c_str(), 1);
		std::vector<char *> argv;
		std::transform(qemu.begin(), qemu.end(), std::back_inserter(argv),
		               [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	return true;
}

// Waits for the guest's command channel, then for its systemd to finish
// booting; what it reached, or "".
std::string wait_for_guest(double timeout_seconds)
{
	const double deadline = now_seconds() + timeout_seconds;
	outcome ready{-1, "", "", 0};
	while (ready.status != 0 && now_seconds() < deadline) {
		if (qemu_pid() == 0 && now_seconds() > deadline - timeout_seconds + 5)
			return "qemu is not running: " + read_file(guest_folder() + "/qemu.log");
		ready = in_guest("echo ready", std::min(10.0, deadline - now_seconds()));
	}
	if (ready.status != 0)
		return "no answer on the command channel";
	const outcome running =
	        in_guest("systemctl is-system-running --wait", std::max(1.0, deadline - now_seconds()));
	if (running.out != "running")
		return "the guest's systemd did not finish booting: " + running.out +
		       in_guest("systemctl --failed --no-legend").out;
	return "";
}

// Whether the guest's kernel has started its first process within the
// timeout, by its console: under KVM it gets there in a second or two, under
// TCG in about ten.
bool kernel_started_init(double timeout_seconds)
{
	const double deadline = now_seconds() + timeout_seconds;
	for (;;) {
		if (read_file(guest_folder() + "/console.log").find("Run /init as init process") !=
		    std::string::npos)
			return true;
		if (now_seconds() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
}

// Whether a guest boots under KVM here, tried once a machine for each kernel
// and qemu and kept in the tests' cache, beside the guest's Debian root: a
// stock kernel may stop early under it where the processor's features do
// not suit it, before it prints a line. One whose kernel has not started
// init after 12 s does not boot there.
bool kvm_boots(const std::string &folder)
{
	if (access("/dev/kvm", R_OK | W_OK) != 0)
		return false;
	const outcome tried_with =
	        run({"sh", "-c", "sha256sum <\"$1\" && qemu-system-x86_64 --version | head -n 1", "sh",
	             folder + "/vmlinuz"});
	if (tried_with.status != 0 || tried_with.out.empty())
		return false;
	const std::string record = std::string(debian_cache_dir) + "/guest-kvm-tried";
	const std::string tried = read_file(record);
	if (tried == tried_with.out + "no\n")
		return false;
	if (tried == tried_with.out + "yes\n")
		return true;
	const double begun = now_seconds();
	const bool booted = start_qemu("kvm", 1) && kernel_started_init(12) && wait_for_guest(45).empty();
	end_qemu();
	std::error_code error;
	fs::remove(record, error);
	const int written = open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	const std::string text = tried_with.out + (booted ? "yes\n" : "no\n");
	if (written != -1 && write(written, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
		std::cout << "KVM tried in " << now_seconds() - begun << " s: the guest "
		          << (booted ? "boots" : "does not boot") << " under it\n";
	if (written != -1)
		close(written);
	return booted;
}

} // namespace

std::string guest_skip_reason()
{
	if (!is_root())
		return "the guest's image is built as root (mmdebstrap, mkfs.ext4 -d)";
	return "";
}

int boot_guest()
{
	const std::string reason = guest_skip_reason();
	if (!reason.empty()) {
		std::cout << "[  SKIPPED ] nothing to boot: " << reason << "\n";
		return 0;
	}
	end_qemu();
	const std::string folder = guest_folder();
	fs::create_directories(folder);
	const double begun = now_seconds();
	const std::string package = built_package(folder + "/package");
	if (package.empty())
		return 1;
	const outcome image =
	        run({source_dir + "/tests/guest/build-image", folder, package, STEADYLOAD_STATIC_PROGRAM});
	std::cout << image.out << image.err;
	if (image.status != 0)
		return 1;
	std::cout << "image ready in " << now_seconds() - begun << " s\n";
	const bool kvm = kvm_boots(folder);
	const std::string accel = kvm ? "kvm" : "tcg,thread=multi";
	const int processors = std::min(4, usable_cpus());
	const double booting = now_seconds();
	if (!start_qemu(accel, processors)) {
		std::cout << "cannot start qemu: " << std::strerror(errno) << "\n";
		return 1;
	}
	const std::string problem = wait_for_guest(kvm ? 120 : 300);
	if (!problem.empty()) {
		std::cout << problem << "\nthe guest's console:\n" << read_file(folder + "/console.log");
		end_qemu();
		return 1;
	}
	std::cout << "guest booted under " << (kvm ? "KVM" : "TCG") << " with " << processors
	          << " processors in " << now_seconds() - booting << " s\n";
	return 0;
}

int shut_guest_down()
{
	const pid_t pid = qemu_pid();
	end_qemu();
	if (pid != 0 && qemu_pid() == pid) {
		std::cout << "qemu " << pid << " still runs\n";
		return 1;
	}
	std::cout << (pid != 0 ? "qemu " + std::to_string(pid) + " ended\n" : "no qemu was running\n");
	return 0;
}
