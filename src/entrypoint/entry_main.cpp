// The program's `main`: everything happens in the engine host's entry. `pellimore` installs the
// GPU layer first (QX_ENTRY_GPU); a program built without it runs with no GPU device. It also
// installs the upload services, which read the user's upload settings, and the program's own
// command-line options.
#include "engine/host/host_main.h"
#include "entry_options.h"
#include "entry_services.h"
#if defined(QX_ENTRY_GPU)
#include "engine/gpu/gpu.h"
#include "engine/host/host_seams.h"
#include "engine/splash/splash.h"
#include "engine/video/video_record.h"
#include "engine/xr/xr_openxr.h"
#endif

int main(int argc, char** argv) {
#if defined(QX_ENTRY_GPU)
  qx_host_install_gpu(gpu_host_ops());
  qx_host_install_perf(gpu_host_perf_sources());
  qx_host_install_xr(xr_host_ops());
  qx_host_install_video(video_host_ops());
  splash_set_gpu_ops(splash_gpu_ops());
#endif
  qx_host_install_services(entry_services_ops());
  u32 option_count = 0;
  const QxOption* options = entry_options(&option_count);
  qx_host_install_options(options, option_count);
  return qx_main(argc, argv);
}
