// The sidebar's rows as the disk row widget names them, from a row of the disk or result list.
.pragma library

function rowOf(entry) {
    return {
        warningText: entry.warningText, driveLetters: entry.statusText,
        detailText: entry.detailText, stateText: entry.badgeText,
        displayName: entry.displayName, dimmed: entry.unavailable,
        canEject: entry.ejectable, otherDisk: entry.otherDisk, multiDisk: entry.multiDisk
    }
}
