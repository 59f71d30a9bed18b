// The descriptor table and the open mode of files as the live backend
// answers them: slots of this process during an event, and the files a
// traced shell opens, created by its exclusive opens or not.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/kernel/dcache.h"
#include "driver/kernel/fdtable.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/live/live.h"
#include "driver/kernel/live/tracer.h"
#include "driver/kernel/sched_signal.h"

namespace {

std::string temp_dir()
{
	char tmpl[] = "/tmp/dravik-live-file-XXXXXX";
	const char *d = mkdtemp(tmpl);
	return d ? d : "";
}

TEST(LiveFiles, SlotsOfThisProcessDuringAnEvent)
{
	const std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	const std::string path = dir + "/f";
	const int rw = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	const int wo = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	const int po = open(path.c_str(), O_PATH | O_CLOEXEC);
	ASSERT_GE(rw, 0);
	ASSERT_GE(wo, 0);
	ASSERT_GE(po, 0);
	struct stat st {};
	ASSERT_EQ(fstat(rw, &st), 0);

	struct files_struct *files = task_files(get_current());
	ASSERT_NE(files, nullptr);
	// Outside an event nothing would keep the file for the caller.
	EXPECT_EQ(files_lookup_fd_locked(files, static_cast<unsigned int>(rw)), nullptr);

	live::begin_event();
	spin_lock_files(files);
	struct file *f = files_lookup_fd_locked(files, static_cast<unsigned int>(rw));
	ASSERT_NE(f, nullptr);
	ASSERT_NE(file_inode(f), nullptr);
	EXPECT_EQ(inode_ino(file_inode(f)), st.st_ino);
	EXPECT_EQ(file_f_mode(f), FMODE_READ | FMODE_WRITE);
	EXPECT_EQ(file_f_mode(files_lookup_fd_locked(files, static_cast<unsigned int>(wo))), FMODE_WRITE);
	EXPECT_EQ(file_f_mode(files_lookup_fd_locked(files, static_cast<unsigned int>(po))), 0u);
	EXPECT_EQ(files_lookup_fd_locked(files, 100000), nullptr);
	EXPECT_EQ(files_lookup_fd_locked(files, 0x80000000u), nullptr);
	spin_unlock_files(files);
	live::end_event();

	close(rw);
	close(wo);
	close(po);
	unlink(path.c_str());
	rmdir(dir.c_str());
}

struct opened {
	std::string path;
	long fd;
	bool found;
	fmode_t mode;
	u64 ino;
};
std::vector<opened> g_opened;

std::string user_string(user_addr_t a)
{
	char buf[512] = {};
	u64 left = raw_copy_from_user(buf, a, sizeof buf - 1);
	buf[sizeof buf - 1 - left] = '\0';
	return buf;
}

// At every openat exit: what the descriptor it returned names.
void on_exit(void *, pt_regs *regs, long ret)
{
	if (regs->syscallno != 56)
		return;
	opened o{user_string(regs->regs[1]), ret, false, 0, 0};
	if (ret >= 0) {
		struct files_struct *files = task_files(get_current());
		spin_lock_files(files);
		struct file *f = files_lookup_fd_locked(files, static_cast<unsigned int>(ret));
		if (f) {
			o.found = true;
			o.mode = file_f_mode(f);
			o.ino = file_inode(f) ? inode_ino(file_inode(f)) : 0;
		}
		spin_unlock_files(files);
	}
	g_opened.push_back(o);
}

TEST(LiveFiles, ExclusiveCreatesOfATracedShell)
{
	const std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	const std::string made = dir + "/made", old = dir + "/old";
	const int fd = open(old.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	close(fd);

	g_opened.clear();
	live::hooks().sys_exit.probe = reinterpret_cast<void *>(&on_exit);
	live::tracer tr;
	// With noclobber the shell creates "made" exclusively, appends to "old"
	// without creating it, and refuses to clobber it.
	const std::string script = "set -C; : > " + made + "; : >> " + old + "; : 2>/dev/null > " + old + "; exit 0";
	ASSERT_GT(tr.spawn({"sh", "-c", script}), 0);
	tr.run();
	live::hooks().sys_exit.probe = nullptr;

	struct stat st {};
	ASSERT_EQ(stat(made.c_str(), &st), 0);
	const opened *created = nullptr, *appended = nullptr;
	for (const auto &o : g_opened) {
		if (o.path == made && o.fd >= 0)
			created = &o;
		if (o.path == old && o.fd >= 0)
			appended = &o;
		// Whatever else the shell opened, it did not create.
		if (o.path != made) {
			EXPECT_FALSE(o.mode & FMODE_CREATED) << o.path;
		}
	}
	ASSERT_NE(created, nullptr);
	EXPECT_TRUE(created->found);
	EXPECT_EQ(created->mode, FMODE_WRITE | FMODE_CREATED);
	EXPECT_EQ(created->ino, st.st_ino);
	ASSERT_NE(appended, nullptr);
	EXPECT_EQ(appended->mode, FMODE_WRITE);

	unlink(made.c_str());
	unlink(old.c_str());
	rmdir(dir.c_str());
}

}  // namespace
