// Every page a signed-out visitor may open, shot and checked at 390 px in the dark theme.
import { testRole } from "./looks.mjs";

testRole("pages signed out", "signed-out", 390, "dark");
