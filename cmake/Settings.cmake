# Deployment settings of the system, fixed at build time.  Each one can be
# overridden on the cmake command line, e.g. -DSUPERVISION_RESET_EXECUTABLE=/opt/bin/Pulvex.

# Path of the reset executable that the RESET_ECU reaction runs.
set(SUPERVISION_RESET_EXECUTABLE "/usr/bin/Pulvex" CACHE STRING "Path of the ECU reset executable")

# Host names of the three VMs.  tessary reads its host name once at start and
# takes its role from it: exact, case-sensitive comparison of the whole name
# (no trimming, no domain suffix).  Any other host name is a host of no known
# VM: tessary then offers and finds only the self-test interface.
set(SUPERVISION_HOUSEKEEPING_HOST_NAME "hk-vm" CACHE STRING "Host name of the housekeeping VM")
set(SUPERVISION_ADAPTIVE_HOST_NAME "ap-vm" CACHE STRING "Host name of the adaptive-platform VM")
set(SUPERVISION_JAVA_HOST_NAME "jp-vm" CACHE STRING "Host name of the Java-platform VM")
if(SUPERVISION_HOUSEKEEPING_HOST_NAME STREQUAL SUPERVISION_ADAPTIVE_HOST_NAME OR
   SUPERVISION_HOUSEKEEPING_HOST_NAME STREQUAL SUPERVISION_JAVA_HOST_NAME OR
   SUPERVISION_ADAPTIVE_HOST_NAME STREQUAL SUPERVISION_JAVA_HOST_NAME)
  message(FATAL_ERROR "The three VM host names must be distinct")
endif()
