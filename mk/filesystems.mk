# The rewrite of verdata.mul on real file systems: ext4 (the reference), xfs, btrfs, NTFS
# (ntfs-3g), FAT32 (fusefat) and tmpfs, as small images in a temporary folder.
#   make check-filesystems   (part of `make check`) runs cli/filesystems_test.sh with the native
#                            orbinel; needs root, loop devices and FUSE, and skips each file
#                            system it can't mount, saying why. Logs: build/filesystems-test/.

DEPS   += filesystems
CHECKS += check-filesystems

.PHONY: check-filesystems

check-filesystems: native
	scripts/install-deps.sh filesystems
	cli/filesystems_test.sh
