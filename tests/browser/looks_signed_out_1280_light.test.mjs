// Every page a signed-out visitor may open, shot and checked at 1280 px in the light theme.
import { testRole } from "./looks.mjs";

testRole("pages signed out", "signed-out", 1280, "light");
