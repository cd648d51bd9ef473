# Deployment settings of the system, fixed at build time.  Each one can be
# overridden on the cmake command line, e.g. -DSUPERVISION_RESET_EXECUTABLE=/opt/bin/Pulvex.

# Path of the reset executable that the RESET_ECU reaction runs.
set(SUPERVISION_RESET_EXECUTABLE "/usr/bin/Pulvex" CACHE STRING "Path of the ECU reset executable")
