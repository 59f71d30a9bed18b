// The command and flag conversions of fcntl, the semaphore calls, io_uring
// and quotactl: kernel values from the system's own headers, wire values by
// their names in the generated value tables, so that a number mistyped on
// either side shows.
#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/io_uring.h>
#include <sys/quota.h>
#include <sys/sem.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/schema/ppm_value_tables.h"
#include "driver/src/ppm_fillers/ipc.h"

namespace {

#ifndef F_CANCELLK
constexpr u32 F_CANCELLK = 1029;  // the C library leaves it to the kernel's headers
#endif

// The wire value of row `name` of a value table; fails the test when the
// table has no such row.
u32 wire(const value_name_entry *table, const char *name)
{
	for (const value_name_entry *e = table; e->name; ++e)
		if (std::string(e->name) == name)
			return e->value;
	ADD_FAILURE() << "no row " << name;
	return ~0u;
}

struct named_case {
	u32 kernel;
	const char *wire_name;  // null: no row, the value is 0
};

TEST(IpcConversions, FcntlCommands)
{
	const named_case cases[] = {
		{F_DUPFD, "F_DUPFD"},
		{F_GETFD, "F_GETFD"},
		{F_SETFD, "F_SETFD"},
		{F_GETFL, "F_GETFL"},
		{F_SETFL, "F_SETFL"},
		{F_GETLK, "F_GETLK"},
		{F_SETLK, "F_SETLK"},
		{F_SETLKW, "F_SETLKW"},
		{F_SETOWN, "F_SETOWN"},
		{F_GETOWN, "F_GETOWN"},
		{F_SETSIG, "F_SETSIG"},
		{F_GETSIG, "F_GETSIG"},
		{F_SETOWN_EX, "F_SETOWN_EX"},
		{F_GETOWN_EX, "F_GETOWN_EX"},
		{F_OFD_GETLK, "F_OFD_GETLK"},
		{F_OFD_SETLK, "F_OFD_SETLK"},
		{F_OFD_SETLKW, "F_OFD_SETLKW"},
		{F_SETLEASE, "F_SETLEASE"},
		{F_GETLEASE, "F_GETLEASE"},
		{F_NOTIFY, "F_NOTIFY"},
		{F_CANCELLK, "F_CANCELLK"},
		{F_DUPFD_CLOEXEC, "F_DUPFD_CLOEXEC"},
		{F_SETPIPE_SZ, "F_SETPIPE_SZ"},
		{F_GETPIPE_SZ, "F_GETPIPE_SZ"},
		// Commands the table has no row for.
		{F_ADD_SEALS, "UNKNOWN"},
		{F_GET_SEALS, "UNKNOWN"},
		{12, "UNKNOWN"},  // the 32-bit F_GETLK64
		{17, "UNKNOWN"},  // F_GETOWNER_UIDS
		{0xffffffffu, "UNKNOWN"},
	};
	std::set<u32> produced;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.kernel);
		EXPECT_EQ(fcntl_cmd_to_wire(c.kernel), wire(fcntl_commands, c.wire_name));
		produced.insert(fcntl_cmd_to_wire(c.kernel));
	}
	// Every row of the table is some command's.
	for (const value_name_entry *e = fcntl_commands; e->name; ++e)
		EXPECT_TRUE(produced.count(e->value)) << e->name;
}

TEST(IpcConversions, SemctlCommands)
{
	const named_case cases[] = {
		{IPC_RMID, "IPC_RMID"}, {IPC_SET, "IPC_SET"},   {IPC_STAT, "IPC_STAT"}, {IPC_INFO, "IPC_INFO"},
		{GETPID, "GETPID"},     {GETVAL, "GETVAL"},     {GETALL, "GETALL"},     {GETNCNT, "GETNCNT"},
		{GETZCNT, "GETZCNT"},   {SETVAL, "SETVAL"},     {SETALL, "SETALL"},     {SEM_STAT, "SEM_STAT"},
		{SEM_INFO, "SEM_INFO"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.kernel);
		EXPECT_EQ(semctl_cmd_to_wire(c.kernel), wire(semctl_commands, c.wire_name));
	}
	// Message-queue and shared-memory numbers, SEM_STAT_ANY and beyond, and
	// a negative command, which must not index past the table.
	for (u32 cmd : {4u, 10u, static_cast<u32>(SEM_STAT_ANY), 21u, 0x100u | SETVAL, 0xffffffffu, 0x80000000u})
		EXPECT_EQ(semctl_cmd_to_wire(cmd), 0) << cmd;
}

TEST(IpcConversions, SemaphoreFlags)
{
	const u32 nowait = wire(semop_flags, "IPC_NOWAIT"), undo = wire(semop_flags, "SEM_UNDO");
	EXPECT_EQ(semop_flags_to_wire(IPC_NOWAIT), nowait);
	EXPECT_EQ(semop_flags_to_wire(SEM_UNDO), undo);
	EXPECT_EQ(semop_flags_to_wire(IPC_NOWAIT | SEM_UNDO | 0x1), nowait | undo);
	EXPECT_EQ(semop_flags_to_wire(0x67ff), 0);  // everything but the two

	const u32 creat = wire(semget_flags, "IPC_CREAT"), excl = wire(semget_flags, "IPC_EXCL");
	EXPECT_EQ(semget_flags_to_wire(IPC_CREAT | 0666), creat);
	EXPECT_EQ(semget_flags_to_wire(IPC_CREAT | IPC_EXCL | 0600), creat | excl);
	EXPECT_EQ(semget_flags_to_wire(0777 | IPC_NOWAIT), 0u);
}

TEST(IpcConversions, IoUringSetupFlags)
{
	const named_case cases[] = {
		{IORING_SETUP_SQPOLL, "IORING_SETUP_SQPOLL"},
		{IORING_SETUP_SQ_AFF, "IORING_SETUP_SQ_AFF"},
		{IORING_SETUP_CQSIZE, "IORING_SETUP_CQSIZE"},
		{IORING_SETUP_CLAMP, "IORING_SETUP_CLAMP"},
		{IORING_SETUP_ATTACH_WQ, "IORING_SETUP_ATTACH_RW"},
		{IORING_SETUP_R_DISABLED, "IORING_SETUP_R_DISABLED"},
	};
	u32 all = 0, all_wire = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.wire_name);
		EXPECT_EQ(io_uring_setup_flags_to_wire(c.kernel), wire(io_uring_setup_flags, c.wire_name));
		all |= c.kernel;
		all_wire |= wire(io_uring_setup_flags, c.wire_name);
	}
	// IOPOLL carries IORING_SQ_NEED_WAKEUP with it.
	EXPECT_EQ(io_uring_setup_flags_to_wire(IORING_SETUP_IOPOLL),
		  wire(io_uring_setup_flags, "IORING_SETUP_IOPOLL") | wire(io_uring_setup_flags, "IORING_SQ_NEED_WAKEUP"));
	EXPECT_EQ(io_uring_setup_flags_to_wire(IORING_SETUP_IOPOLL), 0x5u);
	EXPECT_EQ(io_uring_setup_flags_to_wire(IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF), 0xAu);
	EXPECT_EQ(io_uring_setup_flags_to_wire(all), all_wire);
	// Later kernels' flags are dropped.
	EXPECT_EQ(io_uring_setup_flags_to_wire(IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SQE128 | 0x80000000u), 0u);
}

TEST(IpcConversions, IoUringFeatures)
{
	const named_case cases[] = {
		{IORING_FEAT_SINGLE_MMAP, "IORING_FEAT_SINGLE_MMAP"},
		{IORING_FEAT_NODROP, "IORING_FEAT_NODROP"},
		{IORING_FEAT_SUBMIT_STABLE, "IORING_FEAT_SUBMIT_STABLE"},
		{IORING_FEAT_RW_CUR_POS, "IORING_FEAT_RW_CUR_POS"},
		{IORING_FEAT_CUR_PERSONALITY, "IORING_FEAT_CUR_PERSONALITY"},
		{IORING_FEAT_FAST_POLL, "IORING_FEAT_FAST_POLL"},
		{IORING_FEAT_POLL_32BITS, "IORING_FEAT_POLL_32BITS"},
		{IORING_FEAT_SQPOLL_NONFIXED, "IORING_FEAT_SQPOLL_NONFIXED"},
		{IORING_FEAT_NATIVE_WORKERS, "IORING_FEAT_NATIVE_WORKERS"},
		{IORING_FEAT_RSRC_TAGS, "IORING_FEAT_RSRC_TAGS"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.wire_name);
		EXPECT_EQ(io_uring_setup_feats_to_wire(c.kernel), wire(io_uring_setup_feats, c.wire_name));
	}
	EXPECT_EQ(io_uring_setup_feats_to_wire(IORING_FEAT_CQE_SKIP | IORING_FEAT_LINKED_FILE | 0x80000000u), 0u);
	// The kernel's IORING_FEAT_EXT_ARG (0x100) is dropped.
	EXPECT_EQ(io_uring_setup_feats_to_wire(IORING_FEAT_EXT_ARG), 0u);
	EXPECT_EQ(io_uring_setup_feats_to_wire(0xffffffffu), 0x6ffu);
}

TEST(IpcConversions, QuotactlCommandsAndTypes)
{
	const named_case cases[] = {
		{Q_QUOTAON, "Q_QUOTAON"},     {Q_QUOTAOFF, "Q_QUOTAOFF"},   {Q_GETFMT, "Q_GETFMT"},
		{Q_GETINFO, "Q_GETINFO"},     {Q_SETINFO, "Q_SETINFO"},     {Q_GETQUOTA, "Q_GETQUOTA"},
		{Q_SETQUOTA, "Q_SETQUOTA"},   {Q_SYNC, "Q_SYNC"},           {Q_XQUOTAON, "Q_XQUOTAON"},
		{Q_XQUOTAOFF, "Q_XQUOTAOFF"}, {Q_XGETQUOTA, "Q_XGETQUOTA"}, {Q_XSETQLIM, "Q_XSETQLIM"},
		{Q_XGETQSTAT, "Q_XGETQSTAT"}, {Q_XQUOTARM, "Q_XQUOTARM"},   {Q_XQUOTASYNC, "Q_XQUOTASYNC"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.wire_name);
		// The type in the low byte does not change the command.
		EXPECT_EQ(quotactl_cmd_to_wire(QCMD(c.kernel, USRQUOTA)), wire(quotactl_cmds, c.wire_name));
		EXPECT_EQ(quotactl_cmd_to_wire(QCMD(c.kernel, PRJQUOTA)), wire(quotactl_cmds, c.wire_name));
	}
	for (u32 sub : {static_cast<u32>(Q_GETNEXTQUOTA), static_cast<u32>(Q_XGETQSTATV), 0u, 0xffffffu})
		EXPECT_EQ(quotactl_cmd_to_wire(QCMD(sub, USRQUOTA)), 0) << sub;

	EXPECT_EQ(quotactl_type_to_wire(QCMD(Q_GETQUOTA, USRQUOTA)), wire(quotactl_types, "USRQUOTA"));
	EXPECT_EQ(quotactl_type_to_wire(QCMD(Q_GETQUOTA, GRPQUOTA)), wire(quotactl_types, "GRPQUOTA"));
	EXPECT_EQ(quotactl_type_to_wire(QCMD(Q_GETQUOTA, PRJQUOTA)), 0);
	EXPECT_EQ(quotactl_type_to_wire(0xff), 0);
}

TEST(IpcConversions, QuotaFormats)
{
	const named_case cases[] = {
		{QFMT_VFS_OLD, "QFMT_VFS_OLD"}, {QFMT_VFS_V0, "QFMT_VFS_V0"}, {QFMT_VFS_V1, "QFMT_VFS_V1"},
		{QFMT_OCFS2, "QFMT_NOT_USED"},  {0, "QFMT_NOT_USED"},         {5, "QFMT_NOT_USED"},
		{0xffffffffu, "QFMT_NOT_USED"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quotactl_fmt_to_wire(c.kernel), wire(quotactl_quota_fmts, c.wire_name)) << c.kernel;
}

}  // namespace
