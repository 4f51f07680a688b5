// The one tr() of the window: a text in the window's language. A binding that calls it reads the
// translator's revision, so it is made again on a language change.
pragma Singleton
import QtQml
import Kestrelvane.Globals as Globals

QtObject {
    function tr(source) {
        return Globals.Translator.translateText(source, Globals.Translator.revision)
    }
}
