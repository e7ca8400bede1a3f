# The rewrite of verdata.mul on real file systems: ext4 (the reference), xfs, btrfs, NTFS
# (ntfs-3g), FAT32 (fusefat) and tmpfs, as small images in a temporary folder.
#   make check-filesystems   (part of `make check`) runs cli/filesystems_test.sh with the native
#                            orbinel; needs root, loop devices and FUSE, and skips each file
#                            system it can't mount, saying why. Logs: build/filesystems-test/.
#                            Its power cuts are a few hundred on each of ext4, xfs and btrfs.
#   make check-power-cuts [CUTS=2000]
#                            only the power cuts, CUTS on each of ext4, xfs and btrfs

DEPS   += filesystems
CHECKS += check-filesystems
CUTS   ?= 2000

.PHONY: check-filesystems check-power-cuts

check-filesystems: native
	scripts/install-deps.sh filesystems
	$(PHASE) filesystems cli/filesystems_test.sh

check-power-cuts: native
	scripts/install-deps.sh filesystems
	cli/filesystems_test.sh --cuts $(CUTS) --scenario power-cut --scenario power-cut-backup \
	  ext4 xfs btrfs
