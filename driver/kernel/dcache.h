// Names and inodes of files: the path of an open file, its dentry, inode and
// super block, and the permission checks on an inode.
#pragma once

#include "driver/kernel/types.h"

struct file;
struct dentry;
struct inode;
struct super_block;
struct user_namespace;

struct timespec64 {
	s64 tv_sec;
	long tv_nsec;
};

// The overlay file system's super-block magic.
constexpr unsigned long OVERLAYFS_SUPER_MAGIC = 0x794C7630;

// d_path(&file->f_path, buf, buflen): writes the file's path, NUL-terminated,
// at the end of buf and returns where it starts, or ERR_PTR(-ENAMETOOLONG)
// when it does not fit (another negative error when there is no path).
char *file_path(struct file *file, char *buf, int buflen);

// file->f_path.dentry (may be null) and file->f_inode (may be null).
struct dentry *file_path_dentry(const struct file *file);
struct inode *file_inode(const struct file *file);

// dentry->d_inode (null for a negative dentry), dentry->d_sb,
// dentry->d_parent (the dentry itself at the root of a file system) and
// dentry->d_name.name (NUL-terminated).
struct inode *d_inode(const struct dentry *dentry);
struct super_block *dentry_sb(const struct dentry *dentry);
struct dentry *dentry_parent(const struct dentry *dentry);
const char *dentry_name(const struct dentry *dentry);

// inode->i_ino, inode->i_sb, and the change and modification times.
unsigned long inode_ino(const struct inode *inode);
struct super_block *inode_sb(const struct inode *inode);
struct timespec64 inode_get_ctime(const struct inode *inode);
struct timespec64 inode_get_mtime(const struct inode *inode);

// sb->s_magic, sb->s_dev (the kernel's major << 20 | minor).
unsigned long sb_magic(const struct super_block *sb);
u32 sb_dev(const struct super_block *sb);

// An overlay inode keeps, in its private record right after the embedded
// inode, the dentry of its upper (writable) layer copy: null while the file
// exists on a lower layer only. Meaningful only for an inode of a super
// block with OVERLAYFS_SUPER_MAGIC.
struct dentry *ovl_inode_upperdentry(const struct inode *inode);

// Permission masks of inode_permission.
constexpr int MAY_EXEC = 0x1;
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;
constexpr int MAY_NOT_BLOCK = 0x80;

// 0 when the current task's credentials grant `mask` on the inode, else a
// negative error number (-EACCES, -EPERM, -EROFS, or -ECHILD when the answer
// would need to sleep and MAY_NOT_BLOCK forbids it).
int inode_permission(struct user_namespace *mnt_userns, struct inode *inode, int mask);
// True when the current task owns the inode or holds CAP_FOWNER over it.
bool inode_owner_or_capable(struct user_namespace *mnt_userns, const struct inode *inode);
