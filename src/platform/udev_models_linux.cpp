// SPDX-License-Identifier: MIT
#include "platform/udev_models_linux.h"

#include <cerrno>
#include <libudev.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace platform {

namespace {

struct UdevReleaser {
    void operator()(udev *context) const { udev_unref(context); }
    void operator()(udev_device *device) const { udev_device_unref(device); }
    void operator()(udev_monitor *monitor) const { udev_monitor_unref(monitor); }
};
using UdevContext = std::unique_ptr<udev, UdevReleaser>;
using UdevDevice = std::unique_ptr<udev_device, UdevReleaser>;
using UdevMonitor = std::unique_ptr<udev_monitor, UdevReleaser>;

// libudev opens every directory on a device's path to make it, three system calls
// a level, where the rest of the lookup reads a few files: so the models read are
// kept for the process, each until udev announces an event for its device (on its
// monitor, once the device's record is written) or the device is made anew (its
// directory then has another inode); so a device that udev records only after a
// lookup is read again once udev announces it. Where no monitor can be made, every
// lookup reads every model.
class ModelCache {
public:
    ModelCache() : context(udev_new())
    {
        if (!context)
            return;
        monitor.reset(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (monitor &&
            (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
             udev_monitor_enable_receiving(monitor.get()) < 0))
            monitor.reset();
    }

    QList<QString> Models(const QList<QByteArray> &sysPaths)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ForgetAnnounced();
        QList<QString> found;
        for (const QByteArray &sysPath : sysPaths)
            found.append(Model(sysPath));
        return found;
    }

private:
    struct Kept {
        ino_t inode;
        QString model;
    };

    QString Model(const QByteArray &sysPath)
    {
        if (!context)
            return {};
        struct stat status {};
        const bool keepable = monitor && ::stat(sysPath.constData(), &status) == 0;
        const auto kept = models.find(sysPath);
        if (keepable && kept != models.end() && kept->second.inode == status.st_ino)
            return kept->second.model;
        const UdevDevice device(udev_device_new_from_syspath(context.get(), sysPath.constData()));
        if (!device)
            return {};
        QString model =
            QString::fromLatin1(udev_device_get_property_value(device.get(), "ID_MODEL"))
                .replace(u'_', u' ');
        if (keepable)
            models.insert_or_assign(sysPath, Kept{status.st_ino, model});
        return model;
    }

    // Drops the models of the devices udev announced, or all of them where the
    // monitor lost announcements.
    void ForgetAnnounced()
    {
        while (monitor) {
            errno = 0;
            const UdevDevice device(udev_monitor_receive_device(monitor.get()));
            if (device) {
                if (const char *sysPath = udev_device_get_syspath(device.get()))
                    models.erase(QByteArray(sysPath));
            } else if (errno == ENOBUFS) {
                models.clear();
            } else {
                return;
            }
        }
    }

    UdevContext context;
    UdevMonitor monitor;
    std::map<QByteArray, Kept> models;
    std::mutex mutex;
};

} // namespace

QList<QString> UdevModels(const QList<QByteArray> &sysPaths)
{
    static ModelCache cache;
    return cache.Models(sysPaths);
}

} // namespace platform
