/*
 * Shows a modal, directory-only file dialog over parent_, opened at start and labelled "Choose",
 * and returns the first selected path, or nothing when cancelled or when nothing is selected.
 */
#include "restore/QtFolderChooser.h"

#include <QFileDialog>

namespace tavi {

std::optional<std::string> QtFolderChooser::chooseFolder(const std::string& start) {
    QFileDialog dialog(parent_);
    dialog.setObjectName("folderChooser");
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Choose"));
    dialog.setDirectory(QString::fromStdString(start));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().first().toStdString();
}

}  // namespace tavi
