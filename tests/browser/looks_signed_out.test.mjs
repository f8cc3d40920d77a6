// Every page a signed-out visitor may open, shot and checked at both widths in both themes.
import { testRole } from "./looks.mjs";

testRole("pages signed out", "signed-out");
