/*
 * Builds the decrypt window's widgets and lays them out, with no behaviour of its own. The
 * constructor's initializer list creates each exposed widget and gives it an object name. The body
 * then stacks a header box above a grid form and a button row. The form holds rows for source,
 * destination and key. When the window closes, onClose is called if it has been set.
 */
#include "decrypt/DecryptWindow.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "widgets/QVRHeaderBox.h"
#include "widgets/TaviImages.h"

namespace tavi {

namespace {

// Side of the square icon views in the form, in pixels.
constexpr int kIconSize = 32;

// Returns the same pointer it was given, so a widget can be created and named inside a single
// member initializer.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// Path fields are read-only labels drawn as sunken panels. Plain text format shows a path
// containing markup characters literally, instead of rendering it.
QLabel* pathField(const char* name) {
    auto* field = named(new QLabel, name);
    field->setFrameShape(QFrame::StyledPanel);
    field->setFrameShadow(QFrame::Sunken);
    field->setMinimumWidth(240);
    field->setTextFormat(Qt::PlainText);
    return field;
}

QLabel* iconView(const char* name) {
    auto* view = named(new QLabel, name);
    view->setFixedSize(kIconSize, kIconSize);
    return view;
}

// Each call builds a new header. It has no parent until it is added to the window's layout, which
// then reparents it.
QWidget* header() {
    auto* box = new QVRHeaderBox;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(14);
    auto* image = new QLabel;
    image->setPixmap(TaviImages::pixmap("decrypt.png", QSize(48, 48)));
    layout->addWidget(image, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    auto* title = new QLabel(QObject::tr("Decrypt your files"));
    QFont font = title->font();
    font.setBold(true);
    // The title is 1.25 times the default size, so a 10 pt system font gives 12.5 pt.
    font.setPointSizeF(font.pointSizeF() * 1.25);
    title->setFont(font);
    auto* explanation = new QLabel(
        QObject::tr("Choose the encrypted files (a folder, a restore volume or image, or a single "
                    "file), the folder to put them in and the key they were encrypted with. They "
                    "are decrypted into a new folder \"Decrypted Files\" there."));
    explanation->setWordWrap(true);
    text->addWidget(title);
    text->addWidget(explanation);
    // Stretch 1 gives the text all remaining width, while the image keeps its 48 x 48 size at the
    // top.
    layout->addLayout(text, 1);
    return box;
}

}  // namespace

// Members are initialized in their declaration order in the header. The widgets start without a
// parent and become children of this window when the layouts below are installed.
DecryptWindow::DecryptWindow()
    : sourceTextField(pathField("sourceTextField")),
      destinationTextField(pathField("destinationTextField")),
      sourceIconImageView(iconView("sourceIconImageView")),
      destinationIconImageView(iconView("destinationIconImageView")),
      sourceBrowseButton(named(new QPushButton(tr("Folder...")), "sourceBrowseButton")),
      sourceFileBrowseButton(named(new QPushButton(tr("File...")), "sourceFileBrowseButton")),
      destinationBrowseButton(named(new QPushButton(tr("Choose...")), "destinationBrowseButton")),
      useKeyFromConfigurationButtonCell(named(
          new QRadioButton(tr("Use the key stored on this computer")),
          "useKeyFromConfigurationButtonCell")),
      useSpecifiedKeyButtonCell(
          named(new QRadioButton(tr("Use this key:")), "useSpecifiedKeyButtonCell")),
      keyTextView(named(new QLineEdit, "keyTextView")),
      decryptButton(named(new QPushButton(tr("Decrypt")), "decryptButton")) {
    setObjectName("decryptWindow");
    setWindowTitle(tr("Tavi Decrypt"));
    setWindowIcon(TaviImages::icon("decrypt.png"));
    // Password echo mode hides the typed key.
    keyTextView->setEchoMode(QLineEdit::Password);
    keyTextView->setPlaceholderText(tr("Your personal key"));
    // A QButtonGroup is exclusive by default, so checking one radio button unchecks the other. The
    // constructor checks neither. The group is owned by the window.
    auto* keyChoice = new QButtonGroup(this);
    keyChoice->addButton(useKeyFromConfigurationButtonCell);
    keyChoice->addButton(useSpecifiedKeyButtonCell);
    // As the default button, Decrypt is pressed by Enter.
    decryptButton->setDefault(true);

    auto* form = new QGridLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(10);
    // Only column 2, the path fields, grows when the window is widened.
    form->setColumnStretch(2, 1);
    form->addWidget(new QLabel(tr("Source:")), 0, 0, Qt::AlignRight);
    form->addWidget(sourceIconImageView, 0, 1);
    form->addWidget(sourceTextField, 0, 2);
    form->addWidget(sourceBrowseButton, 0, 3);
    form->addWidget(sourceFileBrowseButton, 0, 4);
    form->addWidget(new QLabel(tr("Destination:")), 1, 0, Qt::AlignRight);
    form->addWidget(destinationIconImageView, 1, 1);
    form->addWidget(destinationTextField, 1, 2);
    // The single destination button spans columns 3 and 4, the two columns the source buttons use.
    form->addWidget(destinationBrowseButton, 1, 3, 1, 2);
    form->addWidget(new QLabel(tr("Key:")), 2, 0, Qt::AlignRight);
    form->addWidget(useKeyFromConfigurationButtonCell, 2, 1, 1, 4);
    auto* typed = new QHBoxLayout;
    typed->addWidget(useSpecifiedKeyButtonCell);
    typed->addWidget(keyTextView, 1);
    // Row 3 places the second radio button and the key field side by side under the first radio
    // button, spanning the same columns.
    form->addLayout(typed, 3, 1, 1, 4);

    auto* buttons = new QHBoxLayout;
    // The stretch pushes the Decrypt button to the right edge.
    buttons->addStretch(1);
    buttons->addWidget(decryptButton);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(18, 16, 18, 16);
    content->setSpacing(16);
    content->addLayout(form);
    content->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    // Zero outer margins let the header reach the window edges. The form and button row get their
    // own margins from content.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header());
    layout->addLayout(content);
    // The window opens 600 pixels wide, with the height its layout asks for.
    resize(600, sizeHint().height());
}

// The base handler accepts the event; onClose then runs only if a callback has been set.
void DecryptWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (onClose) onClose();
}

}  // namespace tavi
