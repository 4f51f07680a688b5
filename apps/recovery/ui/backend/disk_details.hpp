// The selected disk's details for the disk page's card: one typed record, so the window reads
// its fields by name and a misspelt one fails to build rather than shows nothing.
#pragma once

#include <QMetaType>
#include <QString>

namespace apps {

struct DiskDetails {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString kind MEMBER kind)
    Q_PROPERTY(QString connection MEMBER connection)
    Q_PROPERTY(QString accessState MEMBER access_state)
    Q_PROPERTY(QString fileSystem MEMBER file_system)
    Q_PROPERTY(QString volumeLine MEMBER volume_line)
    Q_PROPERTY(QString capacity MEMBER capacity)
    Q_PROPERTY(QString used MEMBER used)
    Q_PROPERTY(QString free MEMBER free)
    Q_PROPERTY(double usedFraction MEMBER used_fraction)
    Q_PROPERTY(QString noteTitle MEMBER note_title)
    Q_PROPERTY(QString note MEMBER note)
    Q_PROPERTY(bool flag MEMBER usage_known)

  public:
    QString name;
    // The kind badge's text and state ("ro", "warn").
    QString kind;
    QString connection;
    QString access_state;
    QString file_system;
    QString volume_line;
    QString capacity;
    QString used;
    QString free;
    double used_fraction = 0.0;
    QString note_title;
    QString note;
    // The used and free figures are known (the gauge and their rows show).
    bool usage_known = false;

    bool operator==(const DiskDetails&) const = default;
};

}  // namespace apps

Q_DECLARE_METATYPE(apps::DiskDetails)
