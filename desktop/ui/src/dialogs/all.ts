// Every dialog module that has landed, so that its kind shows.
import "./small";
import "./small.css";
import "../settings/register";
import "../media/register";
import "../progress/dialogs";
import "../onboarding/OnboardingDialog";
import "../add/register";
