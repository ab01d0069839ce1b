# Read by CTest after the discovered tests (bridge_tests_TESTS): the tests that wait longest
# (timeouts, restarts, child processes, the emulator) get a cost, so CTest starts them first.
# A name that is no longer there is passed over.
foreach(name IN ITEMS
        EndToEnd.WaitsAfterThreeRevocationsUntilAnotherProcessPairsAgain
        Main.CommandTableOnAnUnpairedComputer
        HttpExchange.TlsCertificatesAreVerifiedAgainstTrustAndName
        ProbePrinter.KindChoosesTheAPI
        FindInNetworkNamespace.ListsTheConfirmedPrintersAndNothingOutsideTheLAN
        HttpExchange.EveryWayARequestEndsLeavesTheNextOneWorking
        GetPrinterJSON.PrinterThatNeverAnswersFailsAfterSixSeconds
        ProbeOctoPrint.HangingJobRequestStillYieldsAStatus
        ProbeOctoPrint.PrinterStatusesThatEndTheProbe
        UnansweredNameLookup.APrinterCostsItsLimitAndThePrinterAfterItIsStillProbed)
  list(FIND bridge_tests_TESTS "${name}" index)
  if(NOT index EQUAL -1)
    set_tests_properties("${name}" PROPERTIES COST 100)
  endif()
endforeach()
